// The Gestalt queries of CoreServices that the system asks: the system version and the
// processor architecture of the machine it stands in for (10.8.5 on Intel).
#pragma once

#include <cstdint>

typedef int32_t SInt32;
typedef int16_t SInt16;
typedef uint32_t OSType;
typedef SInt16 OSErr;

enum
{
    noErr = 0,
    gestaltUndefSelectorErr = -5551
};

// Four-character selector codes.
#define gestaltSystemVersion 0x73797376u   // 'sysv': 0x10 followed by the minor and patch digits
#define gestaltSysArchitecture 0x73797361u // 'sysa'

enum
{
    gestaltPowerPC = 2,
    gestaltIntel = 10
};

OSErr Gestalt(OSType selector, SInt32* response);
