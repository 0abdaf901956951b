// The user side of IOKit over one in-process device registry (the IOService plane).
//
// Objects (registry entries, iterators, notifications, connections) are handles with a user
// reference count: every call that hands one out adds a reference, which IOObjectRelease gives
// back. One entry keeps one handle for its whole life, so two handles are the same entry exactly
// when they are equal.
//
// Matching notifications behave as the real ones: the iterator of a new notification holds the
// services that already match and the notification is armed only once IOIteratorNext has found
// the iterator empty; a later match on an armed notification disarms it and calls its callback
// from the run loop that holds the port's source. Once the last reference to a notification is
// given back (from any thread), its callback is not running and never runs again.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOReturn.h>

typedef unsigned int natural_t;
typedef natural_t mach_port_t;
typedef mach_port_t task_port_t;
typedef int boolean_t;
typedef UInt32 IOOptionBits;

typedef mach_port_t io_object_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_enumerator_t;
typedef io_object_t io_registry_entry_t;
typedef io_object_t io_service_t;
typedef io_object_t io_connect_t;

typedef char io_name_t[128];
typedef char io_string_t[512];

#define MACH_PORT_NULL ((mach_port_t)0)
#define IO_OBJECT_NULL ((io_object_t)0)

extern const mach_port_t kIOMasterPortDefault;
extern const mach_port_t kIOMainPortDefault;
kern_return_t IOMasterPort(mach_port_t bootstrapPort, mach_port_t* masterPort);
// The calling task, for IOServiceOpen.
task_port_t mach_task_self();

#define kIOServicePlane "IOService"
#define kIOProviderClassKey "IOProviderClass"

#define kIOFirstMatchNotification "IOServiceFirstMatch"
#define kIOMatchedNotification "IOServiceMatched"
#define kIOFirstPublishNotification "IOServiceFirstPublish"
#define kIOPublishNotification "IOServicePublish"
#define kIOTerminatedNotification "IOServiceTerminate"

enum
{
    kIORegistryIterateRecursively = 0x00000001,
    kIORegistryIterateParents = 0x00000002,
};

// --- Objects ---
kern_return_t IOObjectRetain(io_object_t object);
kern_return_t IOObjectRelease(io_object_t object);
boolean_t IOObjectIsEqualTo(io_object_t object, io_object_t anObject);
// The most derived class of an entry, "IOIterator" or "IOUserClient" for the other objects.
kern_return_t IOObjectGetClass(io_object_t object, io_name_t className);
boolean_t IOObjectConformsTo(io_object_t object, const io_name_t className);
// References the caller holds on the handle (0 once it is gone).
uint32_t IOObjectGetUserRetainCount(io_object_t object);

// --- Iterators ---
io_object_t IOIteratorNext(io_iterator_t iterator);
void IOIteratorReset(io_iterator_t iterator);
boolean_t IOIteratorIsValid(io_iterator_t iterator);

// --- Registry entries ---
io_registry_entry_t IORegistryGetRootEntry(mach_port_t masterPort);
// Paths read "IOService:/Name@location/Name/..."; an entry that left the registry keeps the path
// it had.
kern_return_t IORegistryEntryGetPath(io_registry_entry_t entry, const io_name_t plane, io_string_t path);
io_registry_entry_t IORegistryEntryFromPath(mach_port_t masterPort, const io_string_t path);
kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name);
kern_return_t IORegistryEntryGetLocationInPlane(io_registry_entry_t entry, const io_name_t plane,
                                                io_name_t location);
kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t* entryID);
kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const io_name_t plane,
                                            io_registry_entry_t* parent);
kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const io_name_t plane,
                                              io_iterator_t* iterator);
// Children, or with kIORegistryIterateRecursively every descendant depth first; with
// kIORegistryIterateParents the parents (upwards) instead. The entry itself is not listed.
kern_return_t IORegistryEntryCreateIterator(io_registry_entry_t entry, const io_name_t plane,
                                            IOOptionBits options, io_iterator_t* iterator);
// The property, retained for the caller, or null.
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                          CFAllocatorRef allocator, IOOptionBits options);
kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry, CFMutableDictionaryRef* properties,
                                                CFAllocatorRef allocator, IOOptionBits options);
// Options 0: the entry only. kIORegistryIterateRecursively: the entry, then its descendants depth
// first. kIORegistryIterateRecursively | kIORegistryIterateParents: the entry, then its parents
// upwards. The first entry that has the key answers, retained for the caller; else null.
CFTypeRef IORegistryEntrySearchCFProperty(io_registry_entry_t entry, const io_name_t plane, CFStringRef key,
                                          CFAllocatorRef allocator, IOOptionBits options);
boolean_t IORegistryEntryInPlane(io_registry_entry_t entry, const io_name_t plane);

// --- Matching ---
// {"IOProviderClass": className}, for the caller (or the call it is given to, which consumes it).
CFMutableDictionaryRef IOServiceMatching(const char* className);
// Both consume the matching dictionary. Services come in registry order (depth first).
kern_return_t IOServiceGetMatchingServices(mach_port_t masterPort, CFDictionaryRef matching,
                                           io_iterator_t* existing);
io_service_t IOServiceGetMatchingService(mach_port_t masterPort, CFDictionaryRef matching);

// --- Notifications ---
typedef struct IONotificationPort* IONotificationPortRef;
typedef void (*IOServiceMatchingCallback)(void* refcon, io_iterator_t iterator);

IONotificationPortRef IONotificationPortCreate(mach_port_t masterPort);
// Ends every notification of the port and takes its source out of its run loops.
void IONotificationPortDestroy(IONotificationPortRef notify);
CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify);
// Consumes the matching dictionary. notificationType: one of the five notification names above;
// the "Matched", "Publish" and "FirstPublish" kinds behave as "FirstMatch" here.
kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort,
                                               const io_name_t notificationType, CFDictionaryRef matching,
                                               IOServiceMatchingCallback callback, void* refCon,
                                               io_iterator_t* notification);

// --- User clients ---
// Opens the user client that the service's driver offers; kIOReturnUnsupported when none does.
kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, uint32_t type,
                            io_connect_t* connect);
kern_return_t IOServiceClose(io_connect_t connect);
kern_return_t IOConnectCallStructMethod(mach_port_t connection, uint32_t selector, const void* inputStruct,
                                        size_t inputStructCnt, void* outputStruct, size_t* outputStructCnt);
kern_return_t IOConnectCallScalarMethod(mach_port_t connection, uint32_t selector, const uint64_t* input,
                                        uint32_t inputCnt, uint64_t* output, uint32_t* outputCnt);
kern_return_t IOConnectCallMethod(mach_port_t connection, uint32_t selector, const uint64_t* input,
                                  uint32_t inputCnt, const void* inputStruct, size_t inputStructCnt,
                                  uint64_t* output, uint32_t* outputCnt, void* outputStruct,
                                  size_t* outputStructCnt);
