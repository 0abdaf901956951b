// What the discovery tests share: the framework application, the wiring of the two managers
// and providers as the daemon's controller makes it, and a client that records what it hears.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "VuApplication.h"
#include "VuDeviceDiskObject.h"
#include "VuDeviceDiskProvider.h"
#include "VuDiscoveryClient.h"
#include "VuDiscoveryManager.h"
#include "VuDisk.h"
#include "VuThreadEventLoop.h"
#include "VuVolumePartitionObject.h"
#include "VuVolumePartitionProvider.h"

namespace DiscoveryTest {

// One framework application for the whole test program.
class FrameworkEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        _application = new Kovix::VuApplication({"discovery-test"});
        _application->start();
    }
    void TearDown() override
    {
        _application->stop(0);
        delete _application;
    }

private:
    Kovix::VuApplication* _application = nullptr;
};

struct PartitionSnapshot
{
    std::string bsdName;
    std::string mountPoint;
    uint64_t total = 0;
    uint64_t used = 0;
};

struct DiskSnapshot
{
    std::string bsdName;
    std::string entryPoint;
    uint64_t capacity = 0;
    uint32_t sectorSize = 0;
    std::string vendorName;
    std::string modelName;
    std::vector<PartitionSnapshot> partitions;
};

// A drive as a client saw it, read in the client's slot.
struct DriveSnapshot
{
    std::string serial;
    std::string entryPoint;
    Kovix::VuDeviceInterface bus = Kovix::VuDeviceInterfaceNone;
    uint16_t vendorID = 0;
    uint16_t productID = 0;
    std::string productName;
    std::string vendorName;
    std::string usbVersion;
    Kovix::VuDeviceDiskDataPCI pci;
    std::string switchPath;
    std::vector<DiskSnapshot> disks;

    const PartitionSnapshot* partition(const std::string& bsdName) const
    {
        for (const DiskSnapshot& disk : disks)
            for (const PartitionSnapshot& p : disk.partitions)
                if (p.bsdName == bsdName)
                    return &p;
        return nullptr;
    }
};

DriveSnapshot Snapshot(const Kovix::VuDeviceDiskObject* drive);

// Runs `function` on the loop once everything queued there before has run, and returns after it.
void RunOn(Kovix::VuThreadEventLoop* loop, const std::function<void()>& function);

enum class Heard
{
    Appeared,
    Updated,
    Disappeared
};

// The controller's side of the disk manager, as a test sees it: every call is recorded with a
// snapshot. Like the controller it keeps a reference to every drive it was shown, so that a
// test can check at the end that nothing else still holds one.
class RecordingClient : public Kovix::VuDeviceDiskClient
{
public:
    struct Event
    {
        Heard kind;
        const Kovix::VuDeviceDiskObject* drive;
        DriveSnapshot snapshot;
    };

    ~RecordingClient() override;

    void deviceDiskAppeared(const Kovix::VuDeviceDiskObject* drive) override;
    void deviceDiskDisappeared(const Kovix::VuDeviceDiskObject* drive) override;
    void deviceDiskUpdated(const Kovix::VuDeviceDiskObject* drive) override;

    // Waits until the predicate holds over the events heard so far.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::vector<Event> events() const;
    // The latest snapshot of the drive with that serial while it is present.
    bool present(const std::string& serial, DriveSnapshot* latest = nullptr) const;
    // How many events of that kind the drive with that serial had.
    static size_t Count(const std::vector<Event>& events, Heard kind, const std::string& serial);
    // The same over a list of events (inside waitFor's predicate).
    static bool Present(const std::vector<Event>& events, const std::string& serial,
                        DriveSnapshot* latest = nullptr);
    // Drives still referenced by someone besides this client, described; empty when none.
    // Events in flight hold references until their handler has returned, so this waits up to
    // `settle` for the count to come down.
    std::vector<std::string>
    leakedReferences(std::chrono::milliseconds settle = std::chrono::seconds(5)) const;
    void dropReferences();

private:
    void record(Heard kind, const Kovix::VuDeviceDiskObject* drive);

    mutable std::mutex _lock;
    std::condition_variable _changed;
    std::vector<Event> _events;
    std::set<const Kovix::VuObject*> _held;
};

// The two managers and providers wired as the controller wires them, with a client of the
// disk manager; the disk provider joins the volume manager before the volume provider starts.
class DiscoveryWiring
{
public:
    explicit DiscoveryWiring(Kovix::VuDeviceDiskClient* client, bool withVolumes = true);
    // Unwired in the controller's order.
    ~DiscoveryWiring();

    Kovix::VuDiscoveryManager* diskManager = nullptr;
    Kovix::VuDeviceDiskProvider* diskProvider = nullptr;
    Kovix::VuDiscoveryManager* volumeManager = nullptr;
    Kovix::VuVolumePartitionProvider* volumeProvider = nullptr;

private:
    Kovix::VuDeviceDiskClient* _client;
};

// Waits until the registry has no notification left to deliver; false when the time ran out.
bool WaitForQuietRegistry(std::chrono::milliseconds timeout = std::chrono::seconds(30));

} // namespace DiscoveryTest
