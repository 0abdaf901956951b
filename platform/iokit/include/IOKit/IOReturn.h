// IOKit return codes, shared by the user side and the kernel side.
#pragma once

// Both names are the same int, so codes of either family can be returned through either type.
typedef int kern_return_t;
typedef kern_return_t IOReturn;

#define KERN_SUCCESS 0
#define KERN_INVALID_ARGUMENT 4
#define KERN_FAILURE 5

#define kIOReturnSuccess 0
// The literal is too large for a signed 32-bit int, so the cast makes it negative: 0xE00002BC
// becomes -536870212. The KERN_ failures are positive, so test for failure by comparing with zero,
// not by sign.
#define kIOReturnError ((IOReturn)0xE00002BC)
#define kIOReturnNoMemory ((IOReturn)0xE00002BD)
#define kIOReturnNoResources ((IOReturn)0xE00002BE)
#define kIOReturnNoDevice ((IOReturn)0xE00002C0)
#define kIOReturnNotPrivileged ((IOReturn)0xE00002C1)
#define kIOReturnBadArgument ((IOReturn)0xE00002C2)
#define kIOReturnNoSpace ((IOReturn)0xE00002C3)
#define kIOReturnExclusiveAccess ((IOReturn)0xE00002C5)
#define kIOReturnUnsupported ((IOReturn)0xE00002C7)
#define kIOReturnIOError ((IOReturn)0xE00002CA)
#define kIOReturnNotOpen ((IOReturn)0xE00002CD)
#define kIOReturnBusy ((IOReturn)0xE00002D5)
#define kIOReturnTimeout ((IOReturn)0xE00002D6)
#define kIOReturnNotReady ((IOReturn)0xE00002D8)
#define kIOReturnNotAttached ((IOReturn)0xE00002D9)
#define kIOReturnNotPermitted ((IOReturn)0xE00002E2)
#define kIOReturnNotResponding ((IOReturn)0xE00002ED)
#define kIOReturnNotFound ((IOReturn)0xE00002F0)
