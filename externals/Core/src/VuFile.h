#pragma once

#include <cstdio>
#include <string>

namespace Kovix {

enum VuFileMode
{
    VuFileModeRead = 1,            // "r"
    VuFileModeReadWrite = 2,       // "r+"
    VuFileModeBinaryRead = 3,      // "rb"
    VuFileModeBinaryReadWrite = 4, // "rb+"
    VuFileModeClosed = 255
};

// A file named by a path, with an optional open stream and byte-level editing. Paths split on
// "/" and backslash; sizes are measured through the path; -1 is the common failure value.
class VuFile
{
public:
    explicit VuFile(const std::string& path);
    VuFile(const std::string& folder, const std::string& name);
    virtual ~VuFile();
    VuFile(const VuFile&) = delete;
    VuFile& operator=(const VuFile&) = delete;

    // a and b joined with exactly one "/".
    static std::string SafeConcatenate(const std::string& a, const std::string& b);

    // Relative paths resolve against the folder of the program's first argument.
    void setPath(std::string path);
    // The folder part, up to and including the last separator.
    std::string path();
    std::string fileName();
    static std::string fileName(const std::string& path);
    std::string extension();
    std::string getParentPath();

    bool exists();
    // Creates the file, and its folder chain when missing.
    bool create();
    bool removeFile();
    bool move(const std::string& newPath);
    bool lastAccessedTime(long& seconds);
    bool lastModifiedTime(long& seconds);
    bool setLastAccessedTime(const long& seconds);
    bool setLastModifiedTime(const long& seconds);

    // Never creates the file.
    bool open(VuFileMode mode);
    void close();
    VuFileMode getFileMode() { return _mode; }
    long pos();
    long size();
    bool setPos(long offset);
    bool atEnd();
    bool flush();
    bool resize(long length);
    // offset -1: at the present position.
    long read(char* buffer, long count, long offset);
    // offset -1: at the end of the file.
    long write(const char* buffer, long count, long offset);
    long insert(long offset, const char* buffer, long count);
    // Never removes the tail up to the end of the file (resize does that).
    bool erase(long offset, long count);

private:
    std::string _path;
    FILE* _file;
    VuFileMode _mode;
};

} // namespace Kovix
