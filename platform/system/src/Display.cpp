/*
 * Makes Qt's platform choice through the environment, so the call must come before the application
 * object is built.
 */
#include "KovixPlatform/Display.h"

#include <cstdlib>

namespace KovixPlatform {

namespace {

bool isSet(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

} // namespace

void ChooseOffscreenWithoutDisplay()
{
    if (isSet("QT_QPA_PLATFORM") || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY"))
        return;
    // Overwrites, since the variable may exist but be empty.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

} // namespace KovixPlatform
