#pragma once

#include <sys/time.h>

namespace Kovix {

// Static queries of the running system.
class VuSysInfo
{
public:
    VuSysInfo() = delete;

    // Seconds since the epoch and microseconds.
    static timeval GetTime();
    // 200 (10.3) to 207 (10.10), 299 for anything later, 0 when unknown.
    static int GetCurrentSystemVersion();
    // The code GetCurrentSystemVersion gives for a Gestalt system version.
    static int SystemVersionCode(int gestaltVersion);
    static bool Is64Bits();
    static bool IsOnPlatformIntel();

private:
    static int _is64Bits;
};

} // namespace Kovix
