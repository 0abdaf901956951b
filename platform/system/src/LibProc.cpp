#include <libproc.h>

#include "KovixPlatform/SystemPaths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Whether the process was started under `root` (as SystemRoot() gives it), told by the
// environment it was started with. One whose environment cannot be read (another user's, or
// one that has ended) is not counted as this machine's.
bool StartedUnder(int pid, const std::string& root)
{
    if (pid == getpid())
        return KovixPlatform::SystemRoot() == root;
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string environment;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0)
        environment.append(buffer, static_cast<size_t>(n));
    close(fd);
    if (n < 0)
        return false;
    static const char Name[] = "KOVIX_ROOT=";
    for (size_t start = 0; start < environment.size();) {
        const size_t end = std::min(environment.find('\0', start), environment.size());
        if (environment.compare(start, sizeof(Name) - 1, Name) == 0) {
            const std::string value =
                environment.substr(start + sizeof(Name) - 1, end - start - (sizeof(Name) - 1));
            return KovixPlatform::RootFromValue(value.c_str()) == root;
        }
        start = end + 1;
    }
    return root.empty(); // started without one
}

std::vector<int> RunningProcesses()
{
    std::vector<int> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return pids;
    const std::string root = KovixPlatform::SystemRoot();
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && pid > 0 && StartedUnder(static_cast<int>(pid), root))
            pids.push_back(static_cast<int>(pid));
    }
    closedir(proc);
    return pids;
}

} // namespace

int proc_listpids(uint32_t type, uint32_t /*typeinfo*/, void* buffer, int buffersize)
{
    if (type != PROC_ALL_PIDS) {
        errno = EINVAL;
        return 0;
    }
    const std::vector<int> pids = RunningProcesses();
    // Processes may start or end before the next call, so the size is an estimate.
    if (buffer == nullptr)
        return static_cast<int>(pids.size() * sizeof(int));
    if (buffersize < 0) {
        errno = EINVAL;
        return 0;
    }
    // Whole ids only: 10 bytes hold two, and 8 is returned.
    size_t count = std::min(pids.size(), static_cast<size_t>(buffersize) / sizeof(int));
    std::memcpy(buffer, pids.data(), count * sizeof(int));
    return static_cast<int>(count * sizeof(int));
}

int proc_pidpath(int pid, void* buffer, uint32_t buffersize)
{
    if (buffer == nullptr || buffersize == 0) {
        errno = EINVAL;
        return 0;
    }
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char path[PROC_PIDPATHINFO_MAXSIZE];
    ssize_t length = readlink(link.c_str(), path, sizeof(path));
    if (length < 0)
        return 0;
    // A length equal to buffersize leaves no room for the NUL. readlink() cuts silently, so a
    // completely filled path may be incomplete.
    if (static_cast<size_t>(length) >= buffersize || length == static_cast<ssize_t>(sizeof(path))) {
        errno = ENOMEM;
        return 0;
    }
    std::memcpy(buffer, path, length);
    static_cast<char*>(buffer)[length] = '\0';
    return static_cast<int>(length);
}
