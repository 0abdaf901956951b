#include "KovixPlatform/SystemPaths.h"

#include <cstdlib>

namespace KovixPlatform {

std::string SystemRoot()
{
    return RootFromValue(std::getenv("KOVIX_ROOT"));
}

std::string RootFromValue(const char* root)
{
    if (root == nullptr)
        return std::string();
    std::string value(root);
    while (value.size() > 1 && value.back() == '/')
        value.pop_back();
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
