#pragma once

#include <string>
#include <vector>

namespace Kovix {

// A folder named by a path, stored resolved against the executable's folder and without a
// trailing "/" (except for "/" itself).
class VuDir
{
public:
    struct VuEntryInfo
    {
        std::string name;
        int type; // 0 a folder, 1 anything else
    };

    VuDir();
    explicit VuDir(const std::string& path);
    VuDir(const std::string& folder, const std::string& name);
    virtual ~VuDir();

    void setPath(std::string path);
    std::string path() { return _path; }
    std::string name();
    std::string getParentPath();

    bool exists();
    // One sub-folder (0755); on success the object moves into it.
    bool createDir(const std::string& name);
    // The folder and every missing parent.
    bool create();
    std::vector<VuEntryInfo> entries();
    // The folder with everything in it; the object then names the parent folder.
    bool remove();
    bool removeDir(const std::string& folder);

    bool move(const std::string& newPath);
    bool lastAccessedTime(long& seconds);
    bool lastModifiedTime(long& seconds);
    bool setLastAccessedTime(const long& seconds);
    bool setLastModifiedTime(const long& seconds);

private:
    std::string _path;
};

} // namespace Kovix
