// Plug-in interfaces of a service: a COM-style table of functions reached through
// IOCreatePlugInInterfaceForService and QueryInterface.
#pragma once

#include <IOKit/IOKitLib.h>

typedef SInt32 HRESULT;
typedef UInt32 ULONG;
typedef void* LPVOID;
typedef CFUUIDBytes REFIID;

#define S_OK ((HRESULT)0)
#define E_NOINTERFACE ((HRESULT)0x80000004)
#define E_POINTER ((HRESULT)0x80000005)

#define IUNKNOWN_C_GUTS                                                                                      \
    void* _reserved;                                                                                         \
    HRESULT (*QueryInterface)(void* thisPointer, REFIID iid, LPVOID* ppv);                                   \
    ULONG (*AddRef)(void* thisPointer);                                                                      \
    ULONG (*Release)(void* thisPointer)

#define kIOCFPlugInInterfaceID                                                                               \
    CFUUIDGetConstantUUIDWithBytes(NULL, 0x4B, 0x56, 0x58, 0x50, 0x4C, 0x55, 0x47, 0x49, 0x4E, 0x49, 0x46,   \
                                   0x41, 0x43, 0x45, 0x30, 0x01)

struct IOCFPlugInInterface
{
    IUNKNOWN_C_GUTS;
    UInt32 version;
    UInt32 revision;
};

// The plug-in of pluginType for the service, handed out with one reference: give it back with
// IODestroyPlugInInterface. interfaceType must be kIOCFPlugInInterfaceID.
kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType,
                                                CFUUIDRef interfaceType, IOCFPlugInInterface*** theInterface,
                                                SInt32* theScore);
kern_return_t IODestroyPlugInInterface(IOCFPlugInInterface** interface);
