// The C++ side of the device registry: what the simulated hardware, the kernel layer and tests
// use to build entries, attach and detach them, watch them and hang user clients and SMART
// devices on them. The system code above the platform layer uses <IOKit/IOKitLib.h> only.
//
// Every call is safe from any thread. Attach and detach are serialised; observers run on the
// thread that attaches or detaches, with no registry lock held, so they may attach and detach
// entries themselves.
#pragma once

#include <IOKit/IOKitLib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace KovixPlatform {

// A new entry outside the registry, with one reference for the caller. classChain: the class
// first, then its superclasses ("IOMedia", "IOStorage", "IOService"); name defaults to the class.
io_registry_entry_t CreateEntry(const std::vector<std::string>& classChain, const std::string& name = {},
                                const std::string& location = {});
// The entry keeps its own reference to the value; a null value removes the property.
kern_return_t SetEntryProperty(io_registry_entry_t entry, const std::string& key, CFTypeRef value);
// Convenience setters (numbers are signed 64-bit values stored as 32-bit when they fit).
kern_return_t SetEntryProperty(io_registry_entry_t entry, const std::string& key, const std::string& text);
kern_return_t SetEntryNumber(io_registry_entry_t entry, const std::string& key, long long value);
kern_return_t SetEntryBoolean(io_registry_entry_t entry, const std::string& key, bool value);

// Makes entry a child of parent (last among its children). When parent is in the registry, the
// entry and everything below it join it: observers hear of each, parents first, then the
// matching notifications go out. Building below an entry outside the registry only links.
// kIOReturnBusy when the entry already has a parent, kIOReturnBadArgument on unknown handles or
// a cycle.
kern_return_t AttachEntry(io_registry_entry_t entry, io_registry_entry_t parent);
// Takes the entry, with everything below it, out of the registry: observers hear of each, the
// deepest first, before anything leaves; then terminate notifications go out. The subtree stays
// linked below the entry and can be attached again. kIOReturnNotAttached when it is not in.
kern_return_t DetachEntry(io_registry_entry_t entry);
bool IsEntryAttached(io_registry_entry_t entry);
// The path of an entry (as IORegistryEntryGetPath gives it), "" for an unknown handle.
std::string EntryPath(io_registry_entry_t entry);

enum class RegistryEvent
{
    Attached,  // the entry has joined the registry, properties set; its notifications follow
    Detaching, // the entry is about to leave the registry
};
// The entry handle is valid for the call only (retain it to keep it).
using RegistryObserver = std::function<void(RegistryEvent event, io_registry_entry_t entry)>;
int AddRegistryObserver(RegistryObserver observer);
void RemoveRegistryObserver(int observerID);

// What IOServiceOpen reaches: a driver's user client.
class UserClient
{
public:
    virtual ~UserClient() = default;
    virtual kern_return_t callStructMethod(uint32_t selector, const void* input, size_t inputSize,
                                           void* output, size_t* outputSize) = 0;
    // Scalar calls; the default serves calls without scalars as structure calls without data.
    virtual kern_return_t callScalarMethod(uint32_t selector, const uint64_t* input, uint32_t inputCount,
                                           uint64_t* output, uint32_t* outputCount);
    // IOServiceClose; the client is not called again afterwards.
    virtual void clientClose() = 0;
};
// Called by IOServiceOpen on the service; fills client or answers why it cannot.
using UserClientFactory =
    std::function<kern_return_t(task_port_t owningTask, uint32_t type, std::shared_ptr<UserClient>& client)>;
// An empty factory removes it.
kern_return_t SetUserClientFactory(io_service_t service, UserClientFactory factory);

// What the ATA SMART plug-in of a SMART-capable entry reaches.
class SmartDevice
{
public:
    virtual ~SmartDevice() = default;
    virtual IOReturn writeLogAtAddress(UInt32 address, const void* buffer, UInt32 size) = 0;
    virtual IOReturn readLogAtAddress(UInt32 address, void* buffer, UInt32 size) = 0;
    virtual IOReturn identify(void* buffer, UInt32 size, UInt32* actualSize) = 0;
};
kern_return_t SetSmartDevice(io_registry_entry_t entry, std::shared_ptr<SmartDevice> device);

// Asked before IOServiceOpen and before the SMART plug-in is made for an entry; anything but
// kIOReturnSuccess refuses the open with that code. One gate per process (the simulation's).
using OpenGate = std::function<kern_return_t(io_registry_entry_t entry)>;
void SetOpenGate(OpenGate gate);

// True when no matching notification waits to be delivered, none has services left in its
// iterator and no notification callback runs: the registry has told everything it knows.
bool NotificationsIdle();

} // namespace KovixPlatform
