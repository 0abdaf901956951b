/*
 * Keeps one folder path and answers every query from the file system at the time of the call, so
 * nothing is cached between calls. The path is state that some calls move: createDir steps into
 * the new folder, and removeDir walks down the tree and back up to the parent. Creating a chain
 * works on temporary objects instead, so create leaves the path alone.
 */
#include "VuDir.h"

#include "VuApplication.h"
#include "VuFile.h"
#include "VuPath.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kovix {

VuDir::VuDir()
{
    setPath("");
}

VuDir::VuDir(const std::string& path)
{
    setPath(path);
}

VuDir::VuDir(const std::string& folder, const std::string& name)
{
    setPath(VuFile::SafeConcatenate(folder, name));
}

VuDir::~VuDir() = default;

void VuDir::setPath(std::string path)
{
    // The size test keeps "/" whole, while "data/" becomes "data". Only one trailing slash is
    // dropped.
    if (path.size() >= 2 && path.back() == '/')
        path.pop_back();
    if (!path.empty() && path.front() == '/') {
        _path = path;
        return;
    }
    std::string executable;
    if (VuApplication* application = VuApplication::GetInstance())
        application->execPath(executable);
    const std::string::size_type separator = VuPath::LastSeparator(executable);
    // Without a known executable the path stays relative.
    _path = separator == std::string::npos ? path : VuPath::Resolve(executable.substr(0, separator), path);
}

std::string VuDir::name()
{
    return VuPath::LastElement(_path);
}

std::string VuDir::getParentPath()
{
    return VuPath::ParentPath(_path);
}

bool VuDir::exists()
{
    return VuPath::CanEnter(_path);
}

bool VuDir::createDir(const std::string& name)
{
    // A name with a slash is refused because mkdir makes one level only; create handles chains.
    if (!exists() || name.find('/') != std::string::npos)
        return false;
    const std::string folder = VuFile::SafeConcatenate(_path, name);
    if (mkdir(folder.c_str(), 0755) != 0)
        return false;
    setPath(folder);
    return true;
}

bool VuDir::create()
{
    if (exists())
        return true;
    if (_path.empty())
        return false;
    // The added slash makes the last element end at a separator too: "/a/b" is tried as "/a", then
    // "/a/b". Starting the search at 1 skips the root.
    const std::string path = _path.back() == '/' ? _path : _path + "/";
    for (std::string::size_type slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (VuPath::CanEnter(prefix))
            continue;
        VuDir parent(VuPath::ParentPath(prefix));
        if (!parent.createDir(VuPath::LastElement(prefix)))
            return false;
    }
    return true;
}

std::vector<VuDir::VuEntryInfo> VuDir::entries()
{
    std::vector<VuEntryInfo> list;
    DIR* folder = opendir(_path.c_str());
    if (folder == nullptr)
        return list;
    while (dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat status;
        const std::string full = _path + "/" + name;
        // stat follows links, so a link to a folder is listed as 0, while an entry that cannot be
        // examined is listed as 1.
        const bool isFolder = stat(full.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
        list.push_back(VuEntryInfo{name, isFolder ? 0 : 1});
    }
    closedir(folder);
    return list;
}

bool VuDir::remove()
{
    if (!exists())
        return false;
    return removeDir(path());
}

bool VuDir::removeDir(const std::string& folder)
{
    setPath(folder);
    // Nested calls change _path, so this level works from its own copy. The entry list is likewise
    // read once, before the first nested call.
    const std::string here = _path;
    for (const VuEntryInfo& entry : entries()) {
        const std::string full = here + "/" + entry.name;
        // A link to a folder is removed as a link: the removal never leaves the tree.
        struct stat status;
        const bool realFolder =
            entry.type == 0 && lstat(full.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
        // The first failure stops the removal; what was already deleted stays deleted, and the
        // object names the folder where it stopped.
        const bool removed = realFolder ? removeDir(full) : VuFile(full).removeFile();
        if (!removed)
            return false;
    }
    // rmdir takes only an empty folder, so the contents have to go first.
    if (rmdir(here.c_str()) != 0)
        return false;
    setPath(VuPath::ParentPath(here));
    return true;
}

bool VuDir::move(const std::string& newPath)
{
    return VuPath::Move(_path, newPath);
}

bool VuDir::lastAccessedTime(long& seconds)
{
    return VuPath::AccessedTime(_path, seconds);
}

bool VuDir::lastModifiedTime(long& seconds)
{
    return VuPath::ModifiedTime(_path, seconds);
}

bool VuDir::setLastAccessedTime(const long& seconds)
{
    return VuPath::SetAccessedTime(_path, seconds);
}

bool VuDir::setLastModifiedTime(const long& seconds)
{
    return VuPath::SetModifiedTime(_path, seconds);
}

} // namespace Kovix
