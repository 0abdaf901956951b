// Fixed system paths. Every absolute path the system names ("/Library/...", "/Applications/...",
// "/var/tmp/...") goes through SystemPath(), which puts the folder named by KOVIX_ROOT in front
// of it, so that tests and the demo never touch the real locations.
#pragma once

#include <string>

namespace KovixPlatform {

// KOVIX_ROOT without a trailing slash, or "" when unset or empty.
std::string SystemRoot();

// A value of KOVIX_ROOT (nullptr: unset) in the form SystemRoot() gives it.
std::string RootFromValue(const char* value);

// path with SystemRoot() in front when it is absolute; relative paths are returned unchanged.
std::string SystemPath(const std::string& path);

} // namespace KovixPlatform
