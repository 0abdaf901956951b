/*
 * Turns a parsed hardware description into registry entries, simulated drives and mounts, and
 * changes them on request by id. loadText() checks the ids of the drives and standalone entries,
 * then builds each entry tree detached and hooks it into the registry, fixed entries before
 * drives; clear() undoes this in reverse. Changes to that state run under one recursive lock,
 * while the map from entries to drives has its own. DriveForEntry() climbs from an entry to the
 * nearest owned one, and the open gate uses it to let a faulted drive refuse.
 * StartFromEnvironment() and StopFromEnvironment() wrap load and clear for a whole process.
 */
#include "ControlSocket.h"
#include "HardwareFile.h"

#include <KovixPlatform/MountTable.h>
#include <KovixPlatform/Registry.h>
#include <KovixSim/Simulation.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace KovixSim {

namespace {

// The SMART plug-in of a SMART-capable entry reaches its drive.
class DriveSmart : public KovixPlatform::SmartDevice
{
public:
    // The drive is borrowed, not owned. clear() takes this device off its entry before it destroys
    // the drive.
    explicit DriveSmart(SimulatedDrive* drive) : _drive(drive) {}
    IOReturn writeLogAtAddress(UInt32 address, const void* buffer, UInt32 size) override
    {
        return _drive->smartWriteLog(address, buffer, size);
    }
    IOReturn readLogAtAddress(UInt32 address, void* buffer, UInt32 size) override
    {
        return _drive->smartReadLog(address, buffer, size);
    }
    IOReturn identify(void* buffer, UInt32 size, UInt32* actualSize) override
    {
        return _drive->identify(buffer, size, actualSize);
    }

private:
    SimulatedDrive* _drive;
};

// Gives the caller a reference to release, or null for a type that no case handles. Dictionaries
// recurse, so their depth is bounded only by the depth of the description.
CFTypeRef MakeValue(const PropertyDescription& property)
{
    using Type = PropertyDescription::Type;
    switch (property.type) {
    case Type::String:
    case Type::Path:
        return CFStringCreateWithCString(kCFAllocatorDefault, property.text.c_str(), kCFStringEncodingUTF8);
    case Type::Number:
        // Picks the narrowest CFNumber type that holds the value: 2147483647 is stored as 32 bits,
        // 2147483648 as 64. The value itself is the same either way.
        if (property.number >= INT32_MIN && property.number <= INT32_MAX) {
            const int32_t value = static_cast<int32_t>(property.number);
            return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value);
        }
        return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &property.number);
    case Type::Boolean:
        // These are shared constants, not new objects; the CFRelease that callers do on each
        // result has no effect on them.
        return property.boolean ? kCFBooleanTrue : kCFBooleanFalse;
    case Type::Data:
        return CFDataCreate(kCFAllocatorDefault, property.data.data(),
                            static_cast<CFIndex>(property.data.size()));
    case Type::Dictionary: {
        CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(
            kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        for (const auto& member : property.members) {
            CFStringRef key =
                CFStringCreateWithCString(kCFAllocatorDefault, member.key.c_str(), kCFStringEncodingUTF8);
            CFTypeRef value = MakeValue(member);
            // A member whose key or value cannot be made is left out. The dictionary retains what
            // it is given, so both local references are dropped below in either case.
            if (key != nullptr && value != nullptr)
                CFDictionarySetValue(dictionary, key, value);
            if (key != nullptr)
                CFRelease(key);
            if (value != nullptr)
                CFRelease(value);
        }
        return dictionary;
    }
    }
    return nullptr;
}

// Returns false so that callers can write "return Fail(...)". A null error is accepted and the
// message is then dropped.
bool Fail(std::string* error, const std::string& message)
{
    if (error != nullptr)
        *error = message;
    return false;
}

} // namespace

struct Simulation::Impl
{
    // The top of one entry tree and where it hangs. The parent is kept as a path and looked up at
    // each attach, so it need not exist while the tree is being built.
    struct Root
    {
        io_registry_entry_t entry = IO_OBJECT_NULL;
        std::string parentPath;
    };
    struct Drive
    {
        // Held by pointer so its address stays fixed: owners and each DriveSmart keep raw pointers
        // to it until clear().
        std::unique_ptr<SimulatedDrive> drive;
        std::vector<Root> roots;
        std::vector<KovixPlatform::MountedFileSystem> mounts;
        bool attached = false;
    };
    // What attach() needs to put a single entry back. A nested entry has a parent handle; one at
    // the top has IO_OBJECT_NULL there and goes by its path.
    struct NamedEntry
    {
        io_registry_entry_t entry = IO_OBJECT_NULL;
        io_registry_entry_t parent = IO_OBJECT_NULL; // for nested entries
        std::string parentPath;                      // for entries at the top of a tree
    };

    // Serialises every change; recursive, since registry observers may call back in.
    std::recursive_mutex lock;
    // Ids in load order, which the map below loses by sorting. driveIDs() returns this order and
    // clear() walks it backwards.
    std::vector<std::string> driveOrder;
    std::map<std::string, Drive> drives;
    std::map<std::string, NamedEntry> named;
    std::vector<Root> fixedRoots;
    std::vector<io_registry_entry_t> held; // one reference per entry built
    // Mounts that mount(from) can bring back by device name, both the drives' and the fixed ones.
    // An unmount leaves them listed.
    std::vector<KovixPlatform::MountedFileSystem> knownMounts;
    // Device names of mounts that belong to no drive; detaching a drive never touches them and
    // clear() unmounts them.
    std::vector<std::string> fixedMounts;
    std::unique_ptr<ControlSocket> control;

    // Which drive each entry belongs to; its own lock, as the kernel layer asks while drives attach.
    std::mutex ownersLock;
    std::unordered_map<io_registry_entry_t, SimulatedDrive*> owners;

    // Creates an entry and, by recursion, all entries below it. Children are attached to their
    // parent here, but the top one is returned detached, so a tree is complete before attachRoot()
    // links it to the registry. owner is null for entries outside any drive.
    io_registry_entry_t build(const EntryDescription& description, SimulatedDrive* owner,
                              io_registry_entry_t parent)
    {
        const io_registry_entry_t entry =
            KovixPlatform::CreateEntry(description.classes, description.name, description.location);
        held.push_back(entry);
        bool smartCapable = false;
        for (const auto& property : description.properties) {
            CFTypeRef value = MakeValue(property);
            KovixPlatform::SetEntryProperty(entry, property.key, value);
            // Only a Boolean property switches the plug-in on; a string "true" under the same key
            // is just a property. The entry carries the property in either case.
            if (property.key == "SMART Capable" && property.type == PropertyDescription::Type::Boolean)
                smartCapable = property.boolean;
            if (value != nullptr)
                CFRelease(value);
        }
        // Recorded before the entry is attached, so a lookup made during the attach already finds
        // the drive.
        if (owner != nullptr) {
            std::lock_guard<std::mutex> guard(ownersLock);
            owners[entry] = owner;
        }
        if (owner != nullptr && smartCapable)
            KovixPlatform::SetSmartDevice(entry, std::make_shared<DriveSmart>(owner));
        // An assignment here would replace an earlier entry of the same id, so ids have to be
        // unique across what is loaded.
        if (!description.id.empty())
            named[description.id] = NamedEntry{entry, parent, description.parent};
        for (const auto& child : description.children) {
            const io_registry_entry_t built = build(child, owner, entry);
            KovixPlatform::AttachEntry(built, entry);
        }
        return entry;
    }

    bool attachRoot(const Root& root, std::string* error)
    {
        // An entry that is already in place counts as success, which makes a repeated attach
        // harmless.
        if (KovixPlatform::IsEntryAttached(root.entry))
            return true;
        io_string_t path;
        // The registry call takes a fixed-size io_string_t, so the path is copied, cut to the
        // buffer if need be and always terminated.
        std::snprintf(path, sizeof path, "%s", root.parentPath.c_str());
        const io_registry_entry_t parent = IORegistryEntryFromPath(kIOMasterPortDefault, path);
        if (parent == IO_OBJECT_NULL)
            return Fail(error, "no entry at \"" + root.parentPath + "\" to attach to");
        const kern_return_t result = KovixPlatform::AttachEntry(root.entry, parent);
        // The lookup returned a reference of its own. It is released before the result is
        // examined, so success and failure both give it up.
        IOObjectRelease(parent);
        if (result != KERN_SUCCESS)
            return Fail(error, "the entry cannot be attached there");
        return true;
    }

    // Mounts come first, so whoever reacts to the new entries finds the file systems in the mount
    // table. Roots follow in file order, which lets a later root hang below an earlier one. The
    // first failure ends the work and leaves what was done before it in place.
    bool attachDrive(Drive& drive, std::string* error)
    {
        for (const auto& mount : drive.mounts)
            KovixPlatform::MountFileSystem(mount);
        for (const auto& root : drive.roots) {
            if (!attachRoot(root, error))
                return false;
        }
        drive.attached = true;
        return true;
    }

    void detachDrive(Drive& drive, bool keepMounts)
    {
        if (!keepMounts) {
            for (const auto& mount : drive.mounts)
                KovixPlatform::UnmountFileSystem(mount.from);
        }
        // Backwards, so that a root hanging below an earlier root goes before it. The entries
        // themselves stay alive through held and can be attached again.
        for (auto root = drive.roots.rbegin(); root != drive.roots.rend(); ++root)
            KovixPlatform::DetachEntry(root->entry);
        drive.attached = false;
    }

    // Callers hold the lock. The pointer stays good until clear() destroys the drives.
    SimulatedDrive* driveFor(const std::string& id, std::string* error)
    {
        const auto at = drives.find(id);
        if (at == drives.end()) {
            Fail(error, "no drive \"" + id + "\"");
            return nullptr;
        }
        return at->second.drive.get();
    }
};

Simulation& Simulation::instance()
{
    // Allocated once and never deleted, so code that runs during process exit can still reach it.
    static Simulation* simulation = new Simulation;
    return *simulation;
}

Simulation::Simulation() : _impl(new Impl)
{
    KovixPlatform::SetOpenGate([](io_registry_entry_t entry) {
        // A quick way out: without any fault on any drive, an open costs no climb through the
        // registry.
        if (!SimulatedDrive::AnyFaulted())
            return KERN_SUCCESS;
        SimulatedDrive* drive = DriveForEntry(entry);
        // Entries that belong to no drive open normally, whatever faults are set elsewhere.
        return drive != nullptr && drive->refusesOpen() ? kIOReturnExclusiveAccess : KERN_SUCCESS;
    });
}

Simulation::~Simulation()
{
    clear();
}

// Parse errors carry only the last part of the path, "default.xml" for "/a/b/default.xml", while
// an unreadable file is reported with the whole path.
bool Simulation::load(const std::string& path, std::string* error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return Fail(error, path + ": cannot be read");
    std::ostringstream text;
    text << file.rdbuf();
    const size_t slash = path.find_last_of('/');
    return loadText(text.str(), slash == std::string::npos ? path : path.substr(slash + 1), error);
}

// Adds to what is already loaded. A parse error or an id clash found by the checks returns before
// anything changes. A failed attach comes later and is not rolled back: the hardware stays built
// and registered, and clear() removes it.
bool Simulation::loadText(const std::string& xml, const std::string& name, std::string* error)
{
    HardwareDescription hardware;
    std::string problem;
    // Parsing touches only local variables and so runs before the lock is taken.
    if (!ParseHardware(xml, name, hardware, problem))
        return Fail(error, problem);

    std::lock_guard<std::recursive_mutex> guard(_impl->lock);
    Impl& impl = *_impl;
    for (const auto& drive : hardware.drives) {
        // Drives and entries share one set of ids, because attach() and detach() look among the
        // drives first and a drive would hide an entry of the same name.
        if (impl.drives.count(drive.id) != 0 || impl.named.count(drive.id) != 0)
            return Fail(error, name + ": the id \"" + drive.id + "\" is already loaded");
    }
    for (const auto& entry : hardware.entries) {
        std::string where;
        // A std::function rather than auto, since the lambda has to name itself to descend into
        // children. The search stops at the first clash and leaves its id in where for the
        // message.
        std::function<bool(const EntryDescription&)> clash = [&](const EntryDescription& e) {
            if (!e.id.empty() && (impl.named.count(e.id) != 0 || impl.drives.count(e.id) != 0)) {
                where = e.id;
                return true;
            }
            return std::any_of(e.children.begin(), e.children.end(), clash);
        };
        if (clash(entry))
            return Fail(error, name + ": the id \"" + where + "\" is already loaded");
    }

    for (const auto& mount : hardware.mounts) {
        KovixPlatform::MountFileSystem(mount);
        impl.knownMounts.push_back(mount);
        impl.fixedMounts.push_back(mount.from);
    }
    bool good = true;
    // Fixed entries go in before the drives, whose parent paths may lead through them.
    for (const auto& description : hardware.entries) {
        Impl::Root root{impl.build(description, nullptr, IO_OBJECT_NULL), description.parent};
        impl.fixedRoots.push_back(root);
        // After the first failure nothing more is attached, but building continues, and error
        // keeps the message of that first failure.
        if (good && !impl.attachRoot(root, error)) {
            if (error != nullptr)
                *error = name + ": " + *error;
            good = false;
        }
    }
    for (const auto& description : hardware.drives) {
        Impl::Drive& drive = impl.drives[description.id];
        impl.driveOrder.push_back(description.id);
        // The drive must exist before its entries are built, since build() stores its address in
        // owners and in the SMART device.
        drive.drive.reset(new SimulatedDrive(description.id, description.state));
        drive.mounts = description.mounts;
        impl.knownMounts.insert(impl.knownMounts.end(), description.mounts.begin(), description.mounts.end());
        for (const auto& root : description.roots)
            drive.roots.push_back(
                Impl::Root{impl.build(root, drive.drive.get(), IO_OBJECT_NULL), root.parent});
        // A drive described as not attached is built with its entries and stays out of the
        // registry, its file systems unmounted, until attach() names it.
        if (good && description.attached && !impl.attachDrive(drive, error)) {
            if (error != nullptr)
                *error = name + ": drive \"" + description.id + "\": " + *error;
            good = false;
        }
    }
    return good;
}

void Simulation::clear()
{
    // Must come before the lock. The mutex is recursive, so if clear() held it already, the
    // release inside stopControl() would not free it for the socket's thread, and stopping that
    // thread could wait forever.
    stopControl();
    std::lock_guard<std::recursive_mutex> guard(_impl->lock);
    Impl& impl = *_impl;
    // The reverse of loading: drives leave before the fixed entries that they may hang from.
    for (auto id = impl.driveOrder.rbegin(); id != impl.driveOrder.rend(); ++id)
        impl.detachDrive(impl.drives[*id], false);
    for (auto root = impl.fixedRoots.rbegin(); root != impl.fixedRoots.rend(); ++root)
        KovixPlatform::DetachEntry(root->entry);
    for (const auto& from : impl.fixedMounts)
        KovixPlatform::UnmountFileSystem(from);
    {
        // Emptied before the drives are destroyed, so a later DriveForEntry() does not return a
        // dead pointer. This nests ownersLock inside lock; taking them the other way round
        // elsewhere could deadlock.
        std::lock_guard<std::mutex> owners(impl.ownersLock);
        impl.owners.clear();
    }
    for (io_registry_entry_t entry : impl.held) {
        // The SMART device points at the drive, so it is taken off while the drive still exists.
        // The release then gives up the reference that build() stored.
        KovixPlatform::SetSmartDevice(entry, nullptr);
        IOObjectRelease(entry);
    }
    impl.held.clear();
    impl.named.clear();
    impl.fixedRoots.clear();
    impl.knownMounts.clear();
    impl.fixedMounts.clear();
    impl.drives.clear();
    impl.driveOrder.clear();
}

// Takes a drive id or an entry id. A drive brings its mounts and all its roots; an entry moves
// alone with whatever hangs below it.
bool Simulation::attach(const std::string& id, std::string* error)
{
    std::lock_guard<std::recursive_mutex> guard(_impl->lock);
    const auto drive = _impl->drives.find(id);
    if (drive != _impl->drives.end())
        return _impl->attachDrive(drive->second, error);
    const auto named = _impl->named.find(id);
    if (named == _impl->named.end())
        return Fail(error, "no drive or entry \"" + id + "\"");
    if (KovixPlatform::IsEntryAttached(named->second.entry))
        return true;
    if (named->second.parent == IO_OBJECT_NULL)
        return _impl->attachRoot(Impl::Root{named->second.entry, named->second.parentPath}, error);
    // A nested entry goes back under the very parent it was built with, even if that parent is
    // itself detached at the moment.
    if (KovixPlatform::AttachEntry(named->second.entry, named->second.parent) != KERN_SUCCESS)
        return Fail(error, "entry \"" + id + "\" cannot be attached");
    return true;
}

// keepMounts matters only for a drive. Detaching by entry id leaves the mount table as it is.
bool Simulation::detach(const std::string& id, bool keepMounts, std::string* error)
{
    std::lock_guard<std::recursive_mutex> guard(_impl->lock);
    const auto drive = _impl->drives.find(id);
    if (drive != _impl->drives.end()) {
        _impl->detachDrive(drive->second, keepMounts);
        return true;
    }
    const auto named = _impl->named.find(id);
    if (named == _impl->named.end())
        return Fail(error, "no drive or entry \"" + id + "\"");
    KovixPlatform::DetachEntry(named->second.entry);
    return true;
}

// Remounts by exact device name with the size, mount point and free space from the description;
// the first match wins.
bool Simulation::mount(const std::string& from, std::string* error)
{
    std::lock_guard<std::recursive_mutex> guard(_impl->lock);
    for (const auto& known : _impl->knownMounts) {
        if (known.from == from) {
            KovixPlatform::MountFileSystem(known);
            return true;
        }
    }
    return Fail(error, "the hardware mounts nothing from \"" + from + "\"");
}

bool Simulation::mount(const std::string& from, const std::string& on, uint64_t blocks, uint32_t blockSize,
                       uint64_t freeBlocks, std::string* error)
{
    // With 1000 blocks, 250 free passes and 1001 is refused. Zero blocks is accepted as long as
    // none are free.
    if (from.empty() || on.empty() || blockSize == 0 || freeBlocks > blocks)
        return Fail(
            error, "a mount needs a device, a mount point, a block size and no more free blocks than blocks");
    KovixPlatform::MountedFileSystem fileSystem;
    fileSystem.from = from;
    fileSystem.on = on;
    fileSystem.blocks = blocks;
    fileSystem.blockSize = blockSize;
    fileSystem.freeBlocks = fileSystem.availableBlocks = freeBlocks;
    std::lock_guard<std::recursive_mutex> guard(_impl->lock);
    // Not added to knownMounts, so it has to be unmounted by name, and once gone it can only
    // return through this overload.
    KovixPlatform::MountFileSystem(fileSystem);
    return true;
}

bool Simulation::unmount(const std::string& from, std::string* error)
{
    if (!KovixPlatform::UnmountFileSystem(from))
        return Fail(error, "nothing is mounted from \"" + from + "\"");
    return true;
}

// Null for an unknown id. The simulation keeps ownership, so the pointer must not be used after
// clear().
SimulatedDrive* Simulation::drive(const std::string& id) const
{
    std::lock_guard<std::recursive_mutex> guard(_impl->lock);
    return _impl->driveFor(id, nullptr);
}

std::vector<std::string> Simulation::driveIDs() const
{
    std::lock_guard<std::recursive_mutex> guard(_impl->lock);
    return _impl->driveOrder;
}

// No reference is added for the caller. Code that hands the entry to something that releases it
// must retain it first.
io_registry_entry_t Simulation::entry(const std::string& id) const
{
    std::lock_guard<std::recursive_mutex> guard(_impl->lock);
    const auto named = _impl->named.find(id);
    return named == _impl->named.end() ? IO_OBJECT_NULL : named->second.entry;
}

bool Simulation::startControl(const std::string& path, std::string* error)
{
    stopControl();
    auto control = std::make_unique<ControlSocket>([this](const std::string& line) { return execute(line); });
    // Started before it is stored and without the lock, which requests may need as soon as the
    // socket listens. If the start fails, the simulation is left with no control socket, since the
    // former one was stopped above.
    if (!control->start(path, error))
        return false;
    std::lock_guard<std::recursive_mutex> guard(_impl->lock);
    _impl->control = std::move(control);
    return true;
}

void Simulation::stopControl()
{
    std::unique_ptr<ControlSocket> control;
    {
        std::lock_guard<std::recursive_mutex> guard(_impl->lock);
        // Taken out under the lock, so of two callers only one gets the socket; the other finds
        // null and has nothing to stop.
        control = std::move(_impl->control);
    }
    // Stopped outside the lock: the socket's thread may be waiting for it in execute().
    control.reset();
}

// Climbs the service plane until an entry has an owner, so entries attached later below a drive's
// own, such as a driver's, lead to the drive too. Null if the climb passes the root without a
// match.
SimulatedDrive* DriveForEntry(io_registry_entry_t entry)
{
    Simulation::Impl& impl = *Simulation::instance()._impl;
    if (entry == IO_OBJECT_NULL)
        return nullptr;
    io_registry_entry_t at = entry;
    // Each pass releases the entry it stood on, so the first one needs a reference beyond the
    // caller's.
    IOObjectRetain(at);
    SimulatedDrive* found = nullptr;
    while (at != IO_OBJECT_NULL && found == nullptr) {
        {
            // Held for the lookup only and let go before the registry is asked for the parent, so
            // the two locks are not held together.
            std::lock_guard<std::mutex> guard(impl.ownersLock);
            const auto owner = impl.owners.find(at);
            if (owner != impl.owners.end())
                found = owner->second;
        }
        io_registry_entry_t parent = IO_OBJECT_NULL;
        // Once a drive is found no parent is fetched; otherwise a failed call means the top was
        // reached. Both leave IO_OBJECT_NULL and end the loop.
        if (found == nullptr && IORegistryEntryGetParentEntry(at, kIOServicePlane, &parent) != KERN_SUCCESS)
            parent = IO_OBJECT_NULL;
        IOObjectRelease(at);
        at = found == nullptr ? parent : IO_OBJECT_NULL;
    }
    return found;
}

namespace {

// Never reset, so the environment is read once per process. A start after StopFromEnvironment()
// repeats the first result and loads nothing.
std::once_flag environmentOnce;
std::atomic<bool> environmentStarted{false};

} // namespace

// The first call does the work; later ones return its result and message, which is why both are
// static. With neither variable set it succeeds and loads nothing.
bool StartFromEnvironment(std::string* error)
{
    static bool started = false;
    static std::string problem;
    std::call_once(environmentOnce, [] {
        started = true;
        const char* hardware = std::getenv("KOVIX_SIM_HARDWARE");
        if (hardware != nullptr && *hardware != '\0')
            started = Simulation::instance().load(hardware, &problem);
        const char* control = std::getenv("KOVIX_SIM_CONTROL");
        // Opened only if the hardware loaded, or none was named. An empty variable counts as
        // unset.
        if (started && control != nullptr && *control != '\0')
            started = Simulation::instance().startControl(control, &problem);
        // Set after a failure as well, so that StopFromEnvironment() clears what an incomplete
        // load left behind.
        environmentStarted = true;
    });
    if (!started && error != nullptr)
        *error = problem;
    return started;
}

void StopFromEnvironment()
{
    // The exchange lets only one caller clear. Without an earlier StartFromEnvironment() nothing
    // happens, so a simulation loaded by direct calls is left alone.
    if (environmentStarted.exchange(false))
        Simulation::instance().clear();
}

} // namespace KovixSim
