/*
 * Answers questions about the running system through gettimeofday, Gestalt and the uname command.
 * Only the 64-bit answer is cached, since getting it starts a process.
 */
#include "VuSysInfo.h"

#include <CoreServices/CoreServices.h>

#include <cstdio>
#include <cstring>

namespace Kovix {

int VuSysInfo::_is64Bits = -1;

timeval VuSysInfo::GetTime()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return now;
}

int VuSysInfo::GetCurrentSystemVersion()
{
    SInt32 version = 0;
    if (Gestalt(gestaltSystemVersion, &version) != noErr)
        return 0;
    return SystemVersionCode(version);
}

int VuSysInfo::SystemVersionCode(int gestaltVersion)
{
    // Clearing the lowest bit makes 0x1010 and 0x1011 both give 207.
    if ((gestaltVersion & ~0x1) == 0x1010)
        return 207;
    // Dropping the last hex digit ignores the minor update: 0x1068 becomes 0x1060 and gives 203.
    switch (gestaltVersion & ~0xF) {
    case 0x1080:
        return 205;
    case 0x1070:
        return 204;
    case 0x1060:
        return 203;
    case 0x1050:
        return 202;
    case 0x1040:
        return 201;
    case 0x1030:
        return 200;
    default:
        return gestaltVersion > 0x108F ? 299 : 0;
    }
}

bool VuSysInfo::Is64Bits()
{
    // -1 means not yet known.
    if (_is64Bits != -1)
        return _is64Bits != 0;
    FILE* command = popen("uname -v", "r");
    if (command == nullptr)
        return true;
    char line[255];
    bool gotLine = std::fgets(line, sizeof(line), command) != nullptr;
    // When no line could be read the cache stays at -1, so this call answers true and the next one
    // asks again.
    if (gotLine)
        _is64Bits = std::strstr(line, "X86_64") != nullptr ? 1 : 0;
    pclose(command);
    return gotLine ? _is64Bits != 0 : true;
}

bool VuSysInfo::IsOnPlatformIntel()
{
    SInt32 architecture = 0;
    return Gestalt(gestaltSysArchitecture, &architecture) == noErr && architecture == gestaltIntel;
}

} // namespace Kovix
