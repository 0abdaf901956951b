// Path text and file-system helpers shared by VuFile and VuDir.
#pragma once

#include <string>

namespace Kovix {
namespace VuPath {

// Index of the last "/" or backslash, or npos.
std::string::size_type LastSeparator(const std::string& path);
// After the last separator; all of it when there is none.
std::string LastElement(const std::string& path);
// Up to, not including, the last separator; "/" when that is the first character; all of it
// when there is none.
std::string ParentPath(const std::string& path);
// Folder + "/" + path, or the folder alone for an empty path.
std::string Resolve(const std::string& folder, const std::string& path);

// Whether the folder could be entered (changed into): a folder the process may search.
bool CanEnter(const std::string& path);

bool Move(const std::string& from, const std::string& to);
bool AccessedTime(const std::string& path, long& seconds);
bool ModifiedTime(const std::string& path, long& seconds);
bool SetAccessedTime(const std::string& path, long seconds);
bool SetModifiedTime(const std::string& path, long seconds);

} // namespace VuPath
} // namespace Kovix
