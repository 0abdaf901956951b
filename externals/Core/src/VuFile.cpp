/*
 * Pairs a path with at most one open stream. Queries such as exists and size open the path afresh,
 * while reading, writing and resizing need a stream from a successful open and fail without one.
 * Since size looks at the file from outside, buffered bytes are flushed before it measures. Insert
 * and erase combine that size with resize and the block copy, and the order of their steps keeps
 * bytes from being lost before they are moved.
 */
#include "VuFile.h"

#include "VuApplication.h"
#include "VuDir.h"
#include "VuFileBlocks.h"
#include "VuPath.h"

#include <limits>
#include <unistd.h>

namespace Kovix {

namespace {

// Null for the closed mode and for unknown values, which open takes as a refusal.
const char* ModeText(VuFileMode mode)
{
    switch (mode) {
    case VuFileModeRead:
        return "r";
    case VuFileModeReadWrite:
        return "r+";
    case VuFileModeBinaryRead:
        return "rb";
    case VuFileModeBinaryReadWrite:
        return "rb+";
    default:
        return nullptr;
    }
}

} // namespace

// The path is stored as given; only setPath strips a slash or resolves a relative path.
VuFile::VuFile(const std::string& path) : _path(path), _file(nullptr), _mode(VuFileModeClosed) {}

VuFile::VuFile(const std::string& folder, const std::string& name)
    : _path(SafeConcatenate(folder, name)), _file(nullptr), _mode(VuFileModeClosed)
{
}

VuFile::~VuFile()
{
    close();
}

std::string VuFile::SafeConcatenate(const std::string& a, const std::string& b)
{
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    const bool aEnds = a.back() == '/';
    const bool bStarts = b.front() == '/';
    // Both sides bring a slash, so one is dropped: "a/" and "/b" give "a/b". An empty side returns
    // the other unchanged, with no slash added.
    if (aEnds && bStarts)
        return a + b.substr(1);
    if (aEnds || bStarts)
        return a + b;
    return a + "/" + b;
}

void VuFile::setPath(std::string path)
{
    if (!path.empty() && path.back() == '/')
        path.pop_back();
    if (!path.empty() && path.front() == '/') {
        _path = path;
        return;
    }
    // The program's folder, when the first argument names one; else the path stays relative.
    VuApplication* application = VuApplication::GetInstance();
    const std::vector<std::string> arguments =
        application != nullptr ? application->arguments() : std::vector<std::string>();
    const std::string::size_type separator =
        arguments.empty() ? std::string::npos : VuPath::LastSeparator(arguments[0]);
    if (separator == std::string::npos)
        _path = path;
    else
        _path = VuPath::Resolve(arguments[0].substr(0, separator), path);
}

std::string VuFile::path()
{
    // "a/b.txt" gives "a/", and a bare "b.txt" gives an empty string.
    const std::string::size_type separator = VuPath::LastSeparator(_path);
    return separator == std::string::npos ? std::string() : _path.substr(0, separator + 1);
}

std::string VuFile::fileName()
{
    return VuPath::LastElement(_path);
}

std::string VuFile::fileName(const std::string& path)
{
    return VuPath::LastElement(path);
}

std::string VuFile::extension()
{
    // Taken from the last element, so a dot in a folder name does not count. "a.tar.gz" gives "gz"
    // and "name." gives an empty string.
    const std::string name = fileName();
    const std::string::size_type dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string VuFile::getParentPath()
{
    return VuPath::ParentPath(_path);
}

bool VuFile::exists()
{
    // Existence here means that the file can be opened for reading.
    FILE* file = std::fopen(_path.c_str(), "r");
    if (file == nullptr)
        return false;
    std::fclose(file);
    return true;
}

bool VuFile::create()
{
    if (exists())
        return true;
    // A bare name lives in the current folder, which exists.
    if (VuPath::LastSeparator(_path) != std::string::npos) {
        VuDir folder(getParentPath());
        if (!folder.exists() && !folder.create())
            return false;
    }
    // Append mode creates the file but would not truncate one that appeared since the check.
    FILE* file = std::fopen(_path.c_str(), "a");
    if (file == nullptr)
        return false;
    std::fclose(file);
    return true;
}

bool VuFile::removeFile()
{
    // Refused while this object has the file open.
    return _file == nullptr && std::remove(_path.c_str()) == 0;
}

bool VuFile::move(const std::string& newPath)
{
    return VuPath::Move(_path, newPath);
}

bool VuFile::lastAccessedTime(long& seconds)
{
    return VuPath::AccessedTime(_path, seconds);
}

bool VuFile::lastModifiedTime(long& seconds)
{
    return VuPath::ModifiedTime(_path, seconds);
}

bool VuFile::setLastAccessedTime(const long& seconds)
{
    return VuPath::SetAccessedTime(_path, seconds);
}

bool VuFile::setLastModifiedTime(const long& seconds)
{
    return VuPath::SetModifiedTime(_path, seconds);
}

bool VuFile::open(VuFileMode mode)
{
    const char* modeText = ModeText(mode);
    // A second open fails until close is called; the stream in use is not replaced.
    if (_file != nullptr || modeText == nullptr || !exists())
        return false;
    _file = std::fopen(_path.c_str(), modeText);
    if (_file == nullptr)
        return false;
    _mode = mode;
    return true;
}

// May be called with no stream open, which the destructor relies on.
void VuFile::close()
{
    if (_file != nullptr)
        std::fclose(_file);
    _file = nullptr;
    _mode = VuFileModeClosed;
}

long VuFile::pos()
{
    return _file == nullptr ? -1 : std::ftell(_file);
}

long VuFile::size()
{
    // Our own buffered writes count.
    if (_file != nullptr)
        std::fflush(_file);
    // A second stream does the measuring, so the position of _file does not move.
    FILE* file = std::fopen(_path.c_str(), "r");
    if (file == nullptr)
        return -1;
    long size = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1;
    std::fclose(file);
    return size;
}

bool VuFile::setPos(long offset)
{
    // An offset equal to the size is accepted, which places the stream at the end. A failed
    // measurement, -1, refuses every offset from 0 up.
    if (_file == nullptr || offset > size())
        return false;
    return std::fseek(_file, offset, SEEK_SET) == 0;
}

bool VuFile::atEnd()
{
    if (_file == nullptr)
        return false;
    const long position = pos();
    const long measured = size();
    // Compares positions rather than the stream's end flag, so it is true right after the last
    // byte is read, without a further read.
    return measured == -1 ? position == -1 : position == measured;
}

bool VuFile::flush()
{
    return _file != nullptr && std::fflush(_file) == 0;
}

bool VuFile::resize(long length)
{
    if (length < 0 || _file == nullptr)
        return false;
    // Bytes still in the buffer must reach the file first, or a later flush could write them past
    // the new end.
    std::fflush(_file);
    return ftruncate(fileno(_file), length) == 0;
}

long VuFile::read(char* buffer, long count, long offset)
{
    if (_file == nullptr || count < 1 || offset < -1)
        return -1;
    // With size 100 and offset 90, a count of 10 passes and 11 is refused. If the size cannot be
    // measured, -1 makes every offset fail.
    const long measured = size();
    // Compared as room left, so that no count can overflow the sum.
    if (offset >= measured || count > measured - offset)
        return -1;
    // A seek also separates a preceding write from this read, as the stream requires.
    if (std::fseek(_file, offset == -1 ? 0 : offset, offset == -1 ? SEEK_CUR : SEEK_SET) != 0)
        return -1;
    return static_cast<long>(std::fread(buffer, 1, count, _file));
}

long VuFile::write(const char* buffer, long count, long offset)
{
    if (_file == nullptr || count < 1)
        return -1;
    // No bound is checked against the size: writing inside the file overwrites in place, and
    // writing past the end extends it.
    if (std::fseek(_file, offset == -1 ? 0 : offset, offset == -1 ? SEEK_END : SEEK_SET) != 0)
        return -1;
    return static_cast<long>(std::fwrite(buffer, 1, count, _file));
}

long VuFile::insert(long offset, const char* buffer, long count)
{
    if (_file == nullptr || offset < 0 || count < 1)
        return -1;
    const long measured = size();
    if (offset >= measured || count > std::numeric_limits<long>::max() - measured)
        return -1;
    // Room is made first, so a failure here comes before any byte has moved. With size 10, offset
    // 4 and count 3 the file grows to 13, bytes 4 to 9 move to 7 to 12, and the new bytes land at
    // 4.
    if (!resize(measured + count))
        return -1;
    // The destination lies after the source, so the copy runs from the back; from the front, a
    // long tail would overwrite bytes not yet read.
    if (!VuCopyFileBytes(_file, offset, offset + count, measured - offset, VuCopyBackToFront))
        return -1;
    return write(buffer, count, offset);
}

bool VuFile::erase(long offset, long count)
{
    if (_file == nullptr || offset < 0 || count < 1)
        return false;
    const long measured = size();
    if (offset >= measured || count >= measured - offset)
        return false;
    // The tail closes the gap before the file is cut. With size 10, offset 2 and count 3, bytes 5
    // to 9 move to 2 to 6 and the size becomes 7.
    if (!VuCopyFileBytes(_file, offset + count, offset, measured - offset - count, VuCopyFrontToBack))
        return false;
    return resize(measured - count);
}

} // namespace Kovix
