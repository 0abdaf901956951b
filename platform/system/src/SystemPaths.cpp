/*
 * Puts the directory named by KOVIX_ROOT in front of absolute paths, reading the environment again
 * on each call.
 */
#include "KovixPlatform/SystemPaths.h"

#include <cstdlib>

namespace KovixPlatform {

std::string SystemRoot()
{
    const char* root = std::getenv("KOVIX_ROOT");
    if (root == nullptr)
        return std::string();
    std::string value(root);
    while (value.size() > 1 && value.back() == '/')
        value.pop_back();
    // A lone slash means no prefix; otherwise "/var" would become "//var".
    if (value == "/")
        return std::string();
    return value;
}

std::string SystemPath(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return path;
    return SystemRoot() + path;
}

} // namespace KovixPlatform
