// Return codes and basic types of the kernel side. The values are the ones user space sees
// through IOConnectCallStructMethod.
#pragma once

#include <cstddef>
#include <libkern/OSTypes.h>

typedef int kern_return_t;
typedef kern_return_t IOReturn;
typedef UInt32 IOOptionBits;
typedef UInt64 IOByteCount;
typedef UInt64 mach_vm_address_t;
typedef UInt64 mach_vm_size_t;

// The process a user client belongs to; every client here lives in this process.
struct task;
task* current_task();

#ifndef kIOReturnSuccess
#define kIOReturnSuccess 0
#endif
#ifndef kIOReturnError
#define kIOReturnError ((IOReturn)0xE00002BC)
#endif
#ifndef kIOReturnNoMemory
#define kIOReturnNoMemory ((IOReturn)0xE00002BD)
#endif
#ifndef kIOReturnBadArgument
#define kIOReturnBadArgument ((IOReturn)0xE00002C2)
#endif
#ifndef kIOReturnExclusiveAccess
#define kIOReturnExclusiveAccess ((IOReturn)0xE00002C5)
#endif
#ifndef kIOReturnUnsupported
#define kIOReturnUnsupported ((IOReturn)0xE00002C7)
#endif
#ifndef kIOReturnIOError
#define kIOReturnIOError ((IOReturn)0xE00002CA)
#endif
#ifndef kIOReturnNotOpen
#define kIOReturnNotOpen ((IOReturn)0xE00002CD)
#endif
#ifndef kIOReturnBusy
#define kIOReturnBusy ((IOReturn)0xE00002D5)
#endif
#ifndef kIOReturnTimeout
#define kIOReturnTimeout ((IOReturn)0xE00002D6)
#endif
#ifndef kIOReturnNotAttached
#define kIOReturnNotAttached ((IOReturn)0xE00002D9)
#endif

// Memory directions of a descriptor.
enum IODirection : IOOptionBits
{
    kIODirectionNone = 0x0,
    kIODirectionIn = 0x1,  // device to memory
    kIODirectionOut = 0x2, // memory to device
};
