// The ATA SMART plug-in of a SMART-capable disk ("SMART Capable" = true in the registry).
#pragma once

#include <IOKit/IOCFPlugIn.h>

// Names the plug-in type, for the pluginType argument of IOCreatePlugInInterfaceForService. It
// differs from the interface ID below only in bytes 12 to 15, so the two are easily swapped by
// mistake.
#define kIOATASMARTUserClientTypeID                                                                          \
    CFUUIDGetConstantUUIDWithBytes(NULL, 0x4B, 0x56, 0x58, 0x41, 0x54, 0x41, 0x53, 0x4D, 0x41, 0x52, 0x54,   \
                                   0x54, 0x59, 0x50, 0x45, 0x01)
#define kIOATASMARTInterfaceID                                                                               \
    CFUUIDGetConstantUUIDWithBytes(NULL, 0x4B, 0x56, 0x58, 0x41, 0x54, 0x41, 0x53, 0x4D, 0x41, 0x52, 0x54,   \
                                   0x49, 0x4E, 0x54, 0x46, 0x01)

// Sizes are in bytes, whole 512-byte sectors.
struct IOATASMARTInterface
{
    // Must stay first: QueryInterface, AddRef and Release then sit at the same offsets as in
    // IOCFPlugInInterface. The layouts part right after, where version is 16 bits wide here and 32
    // there.
    IUNKNOWN_C_GUTS;
    UInt16 version;
    UInt16 revision;
    IOReturn (*SMARTEnableDisableOperations)(void* interface, Boolean enable);
    IOReturn (*SMARTReturnStatus)(void* interface, Boolean* exceededCondition);
    IOReturn (*SMARTReadLogAtAddress)(void* interface, UInt32 address, void* buffer, UInt32 size);
    IOReturn (*SMARTWriteLogAtAddress)(void* interface, UInt32 address, const void* buffer, UInt32 size);
    IOReturn (*GetATAIdentifyData)(void* interface, void* buffer, UInt32 inSize, UInt32* outSize);
};
