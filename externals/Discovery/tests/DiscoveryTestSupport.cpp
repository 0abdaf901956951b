/*
 * Turns what a disk manager's client is told into plain values that a test thread can inspect
 * later. Each callback copies the drive into a snapshot, keeps one reference to the drive and
 * appends an event under the client's mutex, which wakes a waiting test. The wiring connects
 * managers and providers and takes them apart again, so the client has to outlive it. Leaked
 * references can be checked only before the client drops its own. Two further helpers wait for an
 * event loop or for the registry to catch up.
 */
#include "DiscoveryTestSupport.h"

#include <future>
#include <thread>

#include "VuEvent.h"

#include <KovixPlatform/Registry.h>

using namespace Kovix;

namespace DiscoveryTest {

// Copies everything out while the read guard is held, so the result can be read on another thread
// and after the drive has changed or gone.
DriveSnapshot Snapshot(const VuDeviceDiskObject* drive)
{
    VuDeviceDiskObject::ReadGuard guard(drive);
    DriveSnapshot snapshot;
    snapshot.serial = drive->serial();
    snapshot.entryPoint = drive->entryPoint();
    snapshot.bus = drive->devInterface();
    // The bus decides which record type the data is cast to. The cast is unchecked, so a case must
    // match the record its bus really carries.
    switch (drive->devInterface()) {
    // No vendor name is read for USB, so that field stays empty in the snapshot.
    case VuDeviceInterfaceUSB: {
        auto* record = static_cast<const VuDeviceDiskDataUSB*>(drive->data());
        snapshot.vendorID = record->vendorID;
        snapshot.productID = record->productID;
        snapshot.productName = record->productName;
        snapshot.usbVersion = record->usbVersion;
        break;
    }
    case VuDeviceInterfaceFireWire: {
        auto* record = static_cast<const VuDeviceDiskDataFireWire*>(drive->data());
        snapshot.vendorID = record->vendorID;
        snapshot.productID = record->productID;
        snapshot.productName = record->productName;
        snapshot.vendorName = record->vendorName;
        break;
    }
    case VuDeviceInterfaceThunderbolt: {
        auto* record = static_cast<const VuDeviceDiskDataThunderbolt*>(drive->data());
        snapshot.vendorID = record->vendorID;
        snapshot.productID = record->productID;
        snapshot.productName = record->productName;
        snapshot.vendorName = record->vendorName;
        snapshot.pci = record->pciData;
        snapshot.switchPath = record->switchPath;
        break;
    }
    // For another bus the ids stay 0 and the texts empty, but the disks below are still copied.
    default:
        break;
    }
    for (const VuDisk* disk : drive->listDisks()) {
        DiskSnapshot d;
        d.bsdName = disk->bsdName();
        d.entryPoint = disk->entryPoint();
        d.capacity = disk->capacity();
        d.sectorSize = disk->sectorSize();
        d.vendorName = disk->vendorName();
        d.modelName = disk->modelName();
        // Values are given in the field order of PartitionSnapshot. Both sizes have the same type,
        // so swapping them would compile unnoticed.
        for (const VuVolumePartitionObject* partition : disk->constpartitionTable()->listPartitions())
            d.partitions.push_back(
                {partition->bsdName(), partition->path(), partition->totalSize(), partition->usedSize()});
        snapshot.disks.push_back(d);
    }
    return snapshot;
}

namespace {

// Carries a function to an event loop and signals when it has returned. The promise is set after
// the call, so whoever waits also sees the function's effects.
class FunctionEvent : public Kovix::VuEvent
{
public:
    explicit FunctionEvent(const std::function<void()>& function) : _function(function) {}
    void execute() override
    {
        _function();
        _done.set_value();
    }
    int eventType() override { return 0; }
    // To be called once: a promise hands out a single future and throws on a second request.
    std::future<void> done() { return _done.get_future(); }

private:
    std::function<void()> _function;
    std::promise<void> _done;
};

} // namespace

// Must not be called from the loop's own thread, which would then wait for an event that it alone
// can run.
void RunOn(Kovix::VuThreadEventLoop* loop, const std::function<void()>& function)
{
    auto* event = new FunctionEvent(function);
    // Taken before the push, because afterwards the loop may run and drop the event at any moment.
    std::future<void> done = event->done();
    loop->pushEvent(event);
    // Gives up the creator's reference; from here the event lives by the one the loop holds.
    event->release();
    done.wait();
}

RecordingClient::~RecordingClient()
{
    dropReferences();
}

void RecordingClient::record(Heard kind, const VuDeviceDiskObject* drive)
{
    // Taken before the mutex, so the drive's read guard and the client's lock are not held
    // together.
    DriveSnapshot snapshot = Snapshot(drive);
    std::lock_guard<std::mutex> lock(_lock);
    // One reference per drive, however many events it has. The leak check expects a count of
    // exactly 1 and dropReferences() releases each drive once.
    if (_held.insert(drive).second)
        drive->retain();
    _events.push_back({kind, drive, snapshot});
    _changed.notify_all();
}

void RecordingClient::deviceDiskAppeared(const VuDeviceDiskObject* drive)
{
    record(Heard::Appeared, drive);
}

void RecordingClient::deviceDiskDisappeared(const VuDeviceDiskObject* drive)
{
    record(Heard::Disappeared, drive);
}

void RecordingClient::deviceDiskUpdated(const VuDeviceDiskObject* drive)
{
    record(Heard::Updated, drive);
}

// Events already heard count, since the predicate is tried before any waiting. It runs with the
// mutex held, so it must use the static Count and Present; calling events() or present() there
// would lock the same mutex twice. On timeout the result is the predicate's last answer.
bool RecordingClient::waitFor(const std::function<bool(const std::vector<Event>&)>& predicate,
                              std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(_lock);
    return _changed.wait_for(lock, timeout, [&] { return predicate(_events); });
}

std::vector<RecordingClient::Event> RecordingClient::events() const
{
    std::lock_guard<std::mutex> lock(_lock);
    return _events;
}

bool RecordingClient::present(const std::string& serial, DriveSnapshot* latest) const
{
    std::lock_guard<std::mutex> lock(_lock);
    return Present(_events, serial, latest);
}

size_t RecordingClient::Count(const std::vector<Event>& events, Heard kind, const std::string& serial)
{
    size_t count = 0;
    for (const Event& event : events)
        count += event.kind == kind && event.snapshot.serial == serial;
    return count;
}

// Replays the events, and the last one for the serial decides. After Appeared, Updated,
// Disappeared the answer is false, yet `latest` still receives the snapshot of the removal. It is
// left untouched when the serial was not heard.
bool RecordingClient::Present(const std::vector<Event>& events, const std::string& serial,
                              DriveSnapshot* latest)
{
    bool isPresent = false;
    for (const Event& event : events) {
        if (event.snapshot.serial != serial)
            continue;
        isPresent = event.kind != Heard::Disappeared;
        if (latest != nullptr)
            *latest = event.snapshot;
    }
    return isPresent;
}

// Looks at least once, even with no time to settle. The mutex is let go before each sleep so that
// callbacks can still be recorded. After dropReferences() nothing is held and the result is empty,
// so it has to be called first.
std::vector<std::string> RecordingClient::leakedReferences(std::chrono::milliseconds settle) const
{
    const auto deadline = std::chrono::steady_clock::now() + settle;
    for (;;) {
        std::vector<std::string> leaked;
        {
            std::lock_guard<std::mutex> lock(_lock);
            for (const VuObject* object : _held) {
                if (object->referenceCount() != 1)
                    leaked.push_back(static_cast<const VuDeviceDiskObject*>(object)->serial() + ": " +
                                     std::to_string(object->referenceCount()) + " references");
            }
        }
        if (leaked.empty() || std::chrono::steady_clock::now() >= deadline)
            return leaked;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Clearing the set makes a second call harmless, as when the destructor follows an explicit one.
// The drive pointers in recorded events may dangle afterwards; their snapshots remain usable.
void RecordingClient::dropReferences()
{
    std::lock_guard<std::mutex> lock(_lock);
    for (const VuObject* object : _held)
        object->release();
    _held.clear();
}

// The client joins before the provider, so that it is there for the drives the provider brings.
// Without volumes the two volume pointers stay null, which the destructor tests.
DiscoveryWiring::DiscoveryWiring(VuDeviceDiskClient* client, bool withVolumes) : _client(client)
{
    diskManager = new VuDiscoveryManager();
    diskManager->addClient(client);
    diskProvider = new VuDeviceDiskProvider();
    diskProvider->registerSystemEvents();
    diskManager->addProvider(diskProvider);
    if (!withVolumes)
        return;
    volumeManager = new VuDiscoveryManager();
    volumeProvider = new VuVolumePartitionProvider();
    volumeProvider->registerSystemEvents();
    // The disk provider listens before the volume provider starts: connected afterwards, it
    // could miss the partitions already mounted, which the manager signals only once.
    volumeManager->addClient(diskProvider);
    volumeManager->addProvider(volumeProvider);
}

// The volume side goes first because the disk provider is still its client. The client passed in
// is removed but not released, as it belongs to the caller.
DiscoveryWiring::~DiscoveryWiring()
{
    if (volumeManager != nullptr) {
        volumeManager->removeProvider(volumeProvider);
        volumeManager->removeClient(diskProvider);
        volumeProvider->release();
        volumeManager->release();
    }
    diskManager->removeProvider(diskProvider);
    diskManager->removeClient(_client);
    diskProvider->release();
    diskManager->release();
}

bool WaitForQuietRegistry(std::chrono::milliseconds timeout)
{
    // The registry tells no one when it falls quiet, so this looks again until it is.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Idleness is tested before the deadline, so a quiet registry gives true even with a timeout
    // of zero.
    while (!KovixPlatform::NotificationsIdle()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace DiscoveryTest
