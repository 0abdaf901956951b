/*
 * Splits path text at its last separator and wraps a few POSIX file calls. The text functions work
 * on the string alone and never touch the disk. The others look the path up anew on each call,
 * keep no state and report failure by returning false. The four public time functions only choose
 * a side, accessed or modified, and leave the work to one shared reader and one shared writer.
 */
#include "VuPath.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace Kovix {
namespace VuPath {

std::string::size_type LastSeparator(const std::string& path)
{
    return path.find_last_of("/\\");
}

std::string LastElement(const std::string& path)
{
    const std::string::size_type separator = LastSeparator(path);
    // A trailing separator gives an empty element: in "/a/b/" it is at index 4, and substr(5) of
    // five characters is empty, not out of range.
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string ParentPath(const std::string& path)
{
    const std::string::size_type separator = LastSeparator(path);
    if (separator == std::string::npos)
        return path;
    // For "/a" the substring before index 0 would be empty, so the root is returned instead.
    if (separator == 0)
        return "/";
    return path.substr(0, separator);
}

std::string Resolve(const std::string& folder, const std::string& path)
{
    return path.empty() ? folder : folder + "/" + path;
}

bool CanEnter(const std::string& path)
{
    // What chdir would accept, without moving the process's current folder under the feet
    // of other threads.
    struct stat status;
    // AT_EACCESS checks with the effective user and group, as chdir does; the default would use
    // the real ones.
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

bool Move(const std::string& from, const std::string& to)
{
    // An existing destination file is replaced, and a move to another file system fails.
    return std::rename(from.c_str(), to.c_str()) == 0;
}

namespace {

bool ReadTime(const std::string& path, bool accessed, long& seconds)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return false;
    seconds = accessed ? status.st_atime : status.st_mtime;
    return true;
}

// utime writes both times together, so the side passed as null is read first and written back.
bool SetTimes(const std::string& path, const long* accessed, const long* modified)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return false;
    utimbuf times;
    times.actime = accessed != nullptr ? *accessed : status.st_atime;
    times.modtime = modified != nullptr ? *modified : status.st_mtime;
    return utime(path.c_str(), &times) == 0;
}

} // namespace

bool AccessedTime(const std::string& path, long& seconds)
{
    return ReadTime(path, true, seconds);
}

bool ModifiedTime(const std::string& path, long& seconds)
{
    return ReadTime(path, false, seconds);
}

bool SetAccessedTime(const std::string& path, long seconds)
{
    return SetTimes(path, &seconds, nullptr);
}

bool SetModifiedTime(const std::string& path, long seconds)
{
    return SetTimes(path, nullptr, &seconds);
}

} // namespace VuPath
} // namespace Kovix
