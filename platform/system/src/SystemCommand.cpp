#include "KovixPlatform/SystemCommand.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace KovixPlatform {

namespace {

int waitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A command ended by signal 9 gives 128 + 9 = 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Detached commands whose waiting thread could not be made; reaped at the next start.
std::mutex unwaitedLock;
std::vector<pid_t> unwaited;

void reapUnwaited()
{
    std::lock_guard<std::mutex> guard(unwaitedLock);
    for (auto it = unwaited.begin(); it != unwaited.end();) {
        int status = 0;
        const pid_t ended = waitpid(*it, &status, WNOHANG);
        if (ended == *it || (ended < 0 && errno == ECHILD))
            it = unwaited.erase(it);
        else
            ++it;
    }
}

void* waitInBackground(void* child)
{
    waitFor(pid_t(reinterpret_cast<intptr_t>(child)));
    return nullptr;
}

// A detached command stays our child until it ends: a thread of its own waits for it, so that
// it leaves no zombie and the caller does not wait. The thread takes no signal of the process.
void reapWhenEnded(pid_t child)
{
    pthread_attr_t attributes;
    bool started = false;
    if (pthread_attr_init(&attributes) == 0) {
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        pthread_t waiter;
        started = pthread_create(&waiter, &attributes, waitInBackground,
                                 reinterpret_cast<void*>(intptr_t(child))) == 0;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        std::lock_guard<std::mutex> guard(unwaitedLock);
        unwaited.push_back(child);
    }
}

} // namespace

std::vector<std::string> SystemCommandLine(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<std::string> line;
    const char* wrapper = std::getenv("KOVIX_COMMAND_WRAPPER");
    if (wrapper != nullptr && *wrapper != '\0')
        line.emplace_back(wrapper);
    line.push_back(program);
    line.insert(line.end(), arguments.begin(), arguments.end());
    return line;
}

int RunSystemCommand(const std::string& program, const std::vector<std::string>& arguments, bool wait)
{
    reapUnwaited();
    const std::vector<std::string> line = SystemCommandLine(program, arguments);
    std::vector<char*> argv;
    argv.reserve(line.size() + 1);
    for (const std::string& word : line)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    // Spawned, not forked: the child does not copy the daemon's memory first, and a failed
    // exec comes back as the result.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0)
        return -1;
    // Detached: a session of its own, out of reach of the daemon's terminal and process group.
    if (!wait && posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID) != 0) {
        posix_spawnattr_destroy(&attributes);
        return -1;
    }
    pid_t child = -1;
    const int error = posix_spawnp(&child, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return -1;
    if (wait)
        return waitFor(child);
    reapWhenEnded(child);
    return 0;
}

} // namespace KovixPlatform
