// Ties the kernel side to the device registry: every SCSI peripheral nub that joins the
// registry gets a kernel nub (with the properties of the entry and of its ancestors) and is
// offered to the installed drivers; a registered driver appears in the registry below its nub,
// with a user-client factory that IOServiceOpen reaches. When the nub leaves, its drivers stop.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/scsi/IOSCSIPeripheralDeviceNub.h>
#include <KovixKernel/Matching.h>
#include <KovixKernel/SimulatedSCSIDevice.h>
#include <KovixPlatform/Registry.h>
#include <KovixSim/Simulation.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace KovixKernel {

namespace {

// Matched with IOObjectConformsTo, so entries of a class derived from this one count as nubs too.
const char kNubClass[] = "IOSCSIPeripheralDeviceNub";

// One connection from user space to a driver's user client. Calls share the gate; the drive's
// removal and IOServiceClose take it alone, so they wait for a command in flight to end.
class Connection : public KovixPlatform::UserClient
{
public:
    // Takes over the client: the destructor closes it when the last shared_ptr goes, unless
    // clientClose has run before.
    explicit Connection(IOUserClient* client) : client_(client) {}
    ~Connection() override { clientClose(); }

    kern_return_t callStructMethod(uint32_t selector, const void* input, size_t inputSize, void* output,
                                   size_t* outputSize) override
    {
        std::shared_lock<std::shared_mutex> guard(gate_);
        // Null after clientClose, so a call that arrives late gets an error instead of reaching a
        // closed client.
        if (!client_)
            return kIOReturnNotAttached;
        // The size passes through a local because IOByteCount and size_t may be different types. A
        // caller without outputSize hands null on to the client.
        IOByteCount size = outputSize ? *outputSize : 0;
        IOReturn result =
            client_->callStructMethod(selector, input, inputSize, output, outputSize ? &size : nullptr);
        // Written back on failure as well, so the caller sees whatever size the client left.
        if (outputSize)
            *outputSize = static_cast<size_t>(size);
        return result;
    }

    void clientClose() override
    {
        // Waits for the calls that hold the gate shared. Clearing client_ afterwards makes a
        // second close, such as the destructor's, do nothing.
        std::unique_lock<std::shared_mutex> guard(gate_);
        if (client_)
            CloseUserClient(client_);
        client_ = nullptr;
    }

    // The driver is about to stop: no call is in flight once this returns.
    std::unique_lock<std::shared_mutex> hold() { return std::unique_lock<std::shared_mutex>(gate_); }

private:
    std::shared_mutex gate_;
    IOUserClient* client_;
};

// State of one published driver. The nub's record holds the strong reference and the user-client
// factory a weak one, so a factory called after the record has gone finds nothing to open.
struct StartedDriver
{
    // Guards gone and connections: every vendor command opens a connection, and the drives'
    // commands must not wait for each other's opens.
    std::mutex lock;
    bool gone = false; // the nub is leaving: no new connections
    // Borrowed: no reference is taken here. The driver's attachment to the nub keeps it alive
    // until nubDetaching terminates it.
    IOService* driver = nullptr;
    // Created by publish and released at the end of the driver's turn in nubDetaching.
    io_registry_entry_t entry = IO_OBJECT_NULL;
    // Weak, so that this list does not keep a connection open after its user has dropped it.
    std::vector<std::weak_ptr<Connection>> connections;
};

// What nubAttached builds for one registry entry. The raw pointers carry the references from new,
// which nubDetaching gives back.
struct NubRecord
{
    IOSCSIPeripheralDeviceNub* nub = nullptr;
    std::vector<IOService*> ancestors; // the nub's parents, nearest first
    // The nub holds a plain pointer to this, so nubDetaching clears that pointer before the record
    // is destroyed.
    std::unique_ptr<SimulatedSCSIDevice> device;
    std::vector<std::shared_ptr<StartedDriver>> drivers;
};

// The lock covers both maps and is held just for lookups and updates. It must not be held while a
// driver starts, because publish takes it from inside start and std::mutex is not recursive.
struct Bridge
{
    std::mutex lock;
    std::map<uint64_t, std::shared_ptr<NubRecord>> nubs;  // by registry entry id
    // A second index, because publish knows the nub only as its driver's provider. Each value
    // holds a reference taken in nubAttached.
    std::map<IOService*, io_registry_entry_t> nubEntries; // kernel nub -> its registry entry
};

Bridge& bridge()
{
    // Built on first use, so it is ready even when an observer or publisher runs during static
    // initialization.
    static Bridge instance;
    return instance;
}

uint64_t entryID(io_registry_entry_t entry)
{
    // Stays 0 if the registry cannot give an id.
    uint64_t id = 0;
    IORegistryEntryGetRegistryEntryID(entry, &id);
    return id;
}

// Copies strings and numbers. Values of other types are skipped, and a failed read leaves the
// target as it was.
void copyProperties(io_registry_entry_t from, IORegistryEntry* to)
{
    CFMutableDictionaryRef properties = nullptr;
    if (IORegistryEntryCreateCFProperties(from, &properties, kCFAllocatorDefault, 0) != KERN_SUCCESS ||
        !properties)
        return;
    CFIndex count = CFDictionaryGetCount(properties);
    std::vector<const void*> keys(count), values(count);
    CFDictionaryGetKeysAndValues(properties, keys.data(), values.data());
    // Holds 255 bytes of UTF-8 and the terminator. A longer key fails the conversion and its
    // property is skipped.
    char key[256];
    for (CFIndex i = 0; i < count; ++i) {
        if (CFGetTypeID(keys[i]) != CFStringGetTypeID() ||
            !CFStringGetCString(static_cast<CFStringRef>(keys[i]), key, sizeof key, kCFStringEncodingUTF8))
            continue;
        CFTypeID type = CFGetTypeID(values[i]);
        if (type == CFNumberGetTypeID()) {
            int64_t number = 0;
            // Signed values keep their bits: -1 is stored as 0xFFFFFFFFFFFFFFFF, and
            // publishProperties turns it back into -1 with its cast to long long.
            CFNumberGetValue(static_cast<CFNumberRef>(values[i]), kCFNumberSInt64Type, &number);
            to->setProperty(key, static_cast<UInt64>(number), 64);
        } else if (type == CFStringGetTypeID()) {
            // A text over 1023 bytes of UTF-8 is left out, not cut short.
            char text[1024];
            if (CFStringGetCString(static_cast<CFStringRef>(values[i]), text, sizeof text,
                                   kCFStringEncodingUTF8))
                to->setProperty(key, text);
        }
    }
    CFRelease(properties);
}

// What a registered service set on itself (strings and numbers), as user space reads it.
void publishProperties(IOService* service, io_registry_entry_t entry)
{
    // A value that is neither a string nor a number fails both casts and is not published.
    for (const std::string& key : service->copyPropertyKeys()) {
        OSObject* value = service->getProperty(key.c_str());
        if (OSString* text = OSDynamicCast(OSString, value))
            KovixPlatform::SetEntryProperty(entry, key, std::string(text->getCStringNoCopy()));
        else if (OSNumber* number = OSDynamicCast(OSNumber, value))
            KovixPlatform::SetEntryNumber(entry, key, static_cast<long long>(number->unsigned64BitValue()));
    }
}

// Called when a service registers, on the thread that is still inside the driver's start. The
// entry gets its properties and factory first and is attached last, so whoever sees it in the
// registry finds it complete.
void publish(IOService* service)
{
    io_registry_entry_t nubEntry = IO_OBJECT_NULL;
    {
        std::lock_guard<std::mutex> guard(bridge().lock);
        // A service whose provider is not one of the bridged nubs is not published.
        auto found = bridge().nubEntries.find(service->getProvider());
        if (found == bridge().nubEntries.end())
            return;
        nubEntry = found->second;
    }
    std::vector<std::string> chain = ClassChain(service);
    io_registry_entry_t entry = KovixPlatform::CreateEntry(chain);
    publishProperties(service, entry);
    auto started = std::make_shared<StartedDriver>();
    started->driver = service;
    started->entry = entry;
    // A strong reference here would tie the driver's state to the factory stored with the registry
    // entry, and it would outlive the nub's record.
    std::weak_ptr<StartedDriver> weak = started;
    KovixPlatform::SetUserClientFactory(
        entry,
        [weak](task_port_t, uint32_t type,
               std::shared_ptr<KovixPlatform::UserClient>& client) -> kern_return_t {
            std::shared_ptr<StartedDriver> driver = weak.lock();
            if (!driver)
                return kIOReturnNotAttached;
            // Held until the new connection is in the list. nubDetaching sets gone under the same
            // lock, so an open is either listed before the snapshot or refused.
            std::lock_guard<std::mutex> guard(driver->lock);
            if (driver->gone)
                return kIOReturnNotAttached;
            IOUserClient* userClient = nullptr;
            IOReturn result = OpenUserClient(driver->driver, type, &userClient);
            if (result != kIOReturnSuccess)
                return result;
            auto connection = std::make_shared<Connection>(userClient);
            auto& connections = driver->connections;
            // Drops connections that have ended, so the list does not grow with each open over the
            // life of the driver.
            connections.erase(std::remove_if(connections.begin(), connections.end(),
                                             [](const std::weak_ptr<Connection>& c) { return c.expired(); }),
                              connections.end());
            connections.push_back(connection);
            client = connection;
            return KERN_SUCCESS;
        });
    {
        std::lock_guard<std::mutex> guard(bridge().lock);
        // The map is keyed by entry id, so the nub's record is found by comparing pointers.
        // nubDetaching later stops the drivers listed here.
        for (auto& record : bridge().nubs) {
            if (record.second->nub == service->getProvider())
                record.second->drivers.push_back(started);
        }
    }
    KovixPlatform::AttachEntry(entry, nubEntry);
}

// Builds the kernel copy of the nub and its parents, connects the simulated drive, records both
// and then starts the matching drivers. The drive must be set before matching, since a driver may
// send commands from its start.
void nubAttached(io_registry_entry_t entry)
{
    auto record = std::make_shared<NubRecord>();
    record->nub = new IOSCSIPeripheralDeviceNub;
    record->nub->init();
    copyProperties(entry, record->nub);
    IORegistryEntry* child = record->nub;
    io_registry_entry_t at = entry;
    // The loop releases at on each step up, so it needs a reference of its own to the entry. With
    // parents A and B, the passes release entry and A, and the release after the loop drops B.
    IOObjectRetain(at);
    io_registry_entry_t parent = IO_OBJECT_NULL;
    while (IORegistryEntryGetParentEntry(at, kIOServicePlane, &parent) == KERN_SUCCESS && parent) {
        IOService* ancestor = new IOService;
        ancestor->init();
        copyProperties(parent, ancestor);
        // Makes the ancestor the provider of the level below, so drivers can walk up from the nub
        // as in the registry.
        child->attach(ancestor);
        record->ancestors.push_back(ancestor);
        child = ancestor;
        IOObjectRelease(at);
        at = parent;
        parent = IO_OBJECT_NULL;
    }
    IOObjectRelease(at);
    record->device = std::make_unique<SimulatedSCSIDevice>(KovixSim::DriveForEntry(entry));
    record->nub->setDevice(record->device.get());

    // This reference belongs to nubEntries and is released by nubDetaching.
    IOObjectRetain(entry);
    {
        std::lock_guard<std::mutex> guard(bridge().lock);
        // Both maps are filled before matching, because a driver that registers inside its start
        // makes publish look the nub up.
        bridge().nubs[entryID(entry)] = record;
        bridge().nubEntries[record->nub] = entry;
    }
    // Drivers that register publish themselves from inside their start.
    for (IOService* driver : MatchAndStart(record->nub))
        driver->release(); // the nub keeps each started driver attached
}

// Undoes nubAttached: opens are barred first, then running calls are waited for, then the driver
// stops and its entry goes. The nub and its ancestors are released last.
void nubDetaching(io_registry_entry_t entry)
{
    std::shared_ptr<NubRecord> record;
    {
        std::lock_guard<std::mutex> guard(bridge().lock);
        auto found = bridge().nubs.find(entryID(entry));
        if (found == bridge().nubs.end())
            return;
        record = found->second;
        // Taken out at once, so a second event for the same entry returns early.
        bridge().nubs.erase(found);
    }
    for (auto& started : record->drivers) {
        std::vector<std::shared_ptr<Connection>> connections;
        {
            std::lock_guard<std::mutex> guard(started->lock);
            started->gone = true;
            // Strong references keep the connections, and so their gates, alive while those gates
            // are locked below.
            for (auto& weak : started->connections) {
                if (auto connection = weak.lock())
                    connections.push_back(connection);
            }
        }
        std::vector<std::unique_lock<std::shared_mutex>> held;
        for (auto& connection : connections)
            held.push_back(connection->hold());
        // Keeps the pointer valid until the release below, whatever references TerminateDriver
        // drops.
        started->driver->retain();
        TerminateDriver(started->driver);
        started->driver->release();
        // The gates must be free before connections is destroyed: dropping the last reference runs
        // clientClose, which would wait forever for a gate this thread still holds.
        held.clear();
        KovixPlatform::SetUserClientFactory(started->entry, nullptr);
        KovixPlatform::DetachEntry(started->entry);
        IOObjectRelease(started->entry);
    }
    // The device is destroyed with the record, while the nub may live on if someone else still
    // holds a reference.
    record->nub->setDevice(nullptr);
    io_registry_entry_t nubEntry = IO_OBJECT_NULL;
    {
        std::lock_guard<std::mutex> guard(bridge().lock);
        auto found = bridge().nubEntries.find(record->nub);
        if (found != bridge().nubEntries.end()) {
            // Taken out under the lock but released after it, so no registry call is made with the
            // lock held.
            nubEntry = found->second;
            bridge().nubEntries.erase(found);
        }
    }
    if (nubEntry)
        IOObjectRelease(nubEntry);
    IORegistryEntry* child = record->nub;
    // Goes up in the order the levels were attached, so each detach names the right child and
    // parent.
    for (IOService* ancestor : record->ancestors) {
        child->detach(ancestor);
        child = ancestor;
    }
    record->nub->release();
    for (IOService* ancestor : record->ancestors)
        ancestor->release();
}

struct Installer
{
    Installer()
    {
        // Set before the observer, because a nub reported to the observer can start a driver that
        // publishes at once.
        SetServicePublisher(publish);
        KovixPlatform::AddRegistryObserver([](KovixPlatform::RegistryEvent event, io_registry_entry_t entry) {
            if (!IOObjectConformsTo(entry, kNubClass))
                return;
            if (event == KovixPlatform::RegistryEvent::Attached)
                nubAttached(entry);
            else
                nubDetaching(entry);
        });
    }
};

// Its constructor does the hook-up during static initialization, with no call from elsewhere.
const Installer installer;

} // namespace

} // namespace KovixKernel
