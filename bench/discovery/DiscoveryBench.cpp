// Discovery costs: a drive's way from its attach to the client's appeared call, and the merge
// of an unchanged report into the manager's copy. Beside them their baselines in the same run:
// the same attach reaching a bare notification callback on a run-loop thread of its own, and
// the same values of the drive, its disks and partitions compared as plain records.
#include <benchmark/benchmark.h>

#include "../../platform/iokit/tests/PortThread.h"

#include <KovixHardwareConfig.h>

#include <condition_variable>
#include <mutex>

#include "DiscoveryTestSupport.h"
#include "TestHardware.h"

using namespace Kovix;
using namespace DiscoveryTest;

namespace {

using Events = std::vector<RecordingClient::Event>;

// One framework application for every benchmark; it stays until the process ends.
VuApplication* Application()
{
    static VuApplication* application = [] {
        auto* app = new VuApplication({"discovery-bench"});
        app->start();
        return app;
    }();
    return application;
}

} // namespace

// The drive is plugged in before discovery starts: the registration's first drain, the disk
// provider's loop, the manager and the client's appeared call. The volume side is wired too
// (its drain does not wait), so the drive comes with its mounted partition.
static void BM_AttachToAppearedThroughTheDrain(benchmark::State& state)
{
    Application();
    TestHardware hardware;
    hardware.attach(
        hardware.usbDrive("BENCH0001", KOVIX_USB_VENDOR_ID, 0x5A04, {"disk60", 1000, {"disk60s1"}}));
    hardware.mount("disk60s1", "/Volumes/BENCH", 1000, 500);
    for (auto _ : state) {
        auto* client = new RecordingClient();
        {
            DiscoveryWiring wiring(client);
            client->waitFor([](const Events& events) {
                return RecordingClient::Count(events, Heard::Appeared, "BENCH0001") == 1;
            });
            state.PauseTiming();
        }
        client->dropReferences();
        client->release();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AttachToAppearedThroughTheDrain)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Discovery runs; the drive is plugged in: the first-match notification on the system-events
// thread, the provider's loop, the manager and the client's appeared call. Only the disk side
// is wired, since the volume provider's notifications wait for the file system to be mounted.
static void BM_AttachToAppearedThroughFirstMatch(benchmark::State& state)
{
    Application();
    TestHardware hardware;
    io_registry_entry_t drive =
        hardware.usbDrive("BENCH0002", KOVIX_USB_VENDOR_ID, 0x5A04, {"disk61", 1000, {"disk61s1"}});
    hardware.mount("disk61s1", "/Volumes/BENCH", 1000, 500);
    auto* client = new RecordingClient();
    {
        DiscoveryWiring wiring(client, false);
        size_t round = 0;
        for (auto _ : state) {
            ++round;
            hardware.attach(drive);
            client->waitFor([round](const Events& events) {
                return RecordingClient::Count(events, Heard::Appeared, "BENCH0002") == round;
            });
            state.PauseTiming();
            hardware.detach(drive);
            client->waitFor([round](const Events& events) {
                return RecordingClient::Count(events, Heard::Disappeared, "BENCH0002") == round;
            });
            state.ResumeTiming();
        }
    }
    client->dropReferences();
    client->release();
}
BENCHMARK(BM_AttachToAppearedThroughFirstMatch)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: the registry's attach of the same drive to a first-match callback on a run-loop
// thread that only counts, as the system-events thread would hear it.
struct Arrivals
{
    std::mutex lock;
    std::condition_variable arrived;
    int count = 0;
    static void callback(void* refcon, io_iterator_t iterator)
    {
        auto* self = static_cast<Arrivals*>(refcon);
        int n = 0;
        while (io_object_t entry = IOIteratorNext(iterator)) {
            IOObjectRelease(entry);
            ++n;
        }
        std::lock_guard<std::mutex> guard(self->lock);
        self->count += n;
        self->arrived.notify_all();
    }
};

static void BM_AttachToBareCallback(benchmark::State& state)
{
    TestHardware hardware;
    io_registry_entry_t drive =
        hardware.usbDrive("BENCH0004", KOVIX_USB_VENDOR_ID, 0x5A04, {"disk62", 1000, {"disk62s1"}});
    PortThread loop;
    Arrivals arrivals;
    io_iterator_t notification = 0;
    IOServiceAddMatchingNotification(loop.port, kIOFirstMatchNotification, IOServiceMatching("IOUSBHostDevice"),
                                     Arrivals::callback, &arrivals, &notification);
    while (io_object_t entry = IOIteratorNext(notification))
        IOObjectRelease(entry);
    for (auto _ : state) {
        int before;
        {
            std::lock_guard<std::mutex> guard(arrivals.lock);
            before = arrivals.count;
        }
        hardware.attach(drive);
        {
            std::unique_lock<std::mutex> guard(arrivals.lock);
            arrivals.arrived.wait(guard, [&] { return arrivals.count > before; });
        }
        state.PauseTiming();
        hardware.detach(drive);
        state.ResumeTiming();
    }
    IOObjectRelease(notification);
}
BENCHMARK(BM_AttachToBareCallback)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The manager's merge of a report that changes nothing into its copy of a drive with three
// disks, each with a mounted partition.
static void BM_MergeUnchangedDriveWithThreeDisks(benchmark::State& state)
{
    auto* report = new VuDeviceDiskObject("BENCH0003");
    report->initDeviceData(VuDeviceInterfaceUSB);
    report->setEntryPoint("IOService:/IOUSBHostDevice@BENCH0003");
    auto* record = static_cast<VuDeviceDiskDataUSB*>(report->data());
    record->vendorID = KOVIX_USB_VENDOR_ID;
    record->productID = 0x5A04;
    record->productName = "Duvo USB 3.0";
    record->usbVersion = "3";
    for (int i = 0; i < 3; ++i) {
        const std::string name = "disk" + std::to_string(70 + i);
        auto* disk = new VuDisk();
        disk->setEntryPoint(report->entryPoint() + "/IOSCSIPeripheralDeviceNub/IOMedia@" + name);
        disk->setBSDName(name);
        disk->setCapacity(1000204886016ULL);
        disk->setSectorSize(512);
        report->addDisk(disk);
        auto* partition = new VuVolumePartitionObject(name + "s1");
        partition->setBSDName(name + "s1");
        partition->setPath("/Volumes/" + name);
        partition->setSizes(1000, 400);
        report->updateVolume(partition);
        partition->release();
    }
    auto* held = static_cast<VuDeviceDiskObject*>(report->getCopy());
    bool changed = false;
    for (auto _ : state) {
        changed |= held->updateFromObject(report);
        benchmark::DoNotOptimize(changed);
    }
    if (changed)
        state.SkipWithError("an unchanged report reported a change");
    held->release();
    report->release();
}
BENCHMARK(BM_MergeUnchangedDriveWithThreeDisks);

// Baseline: the same values as plain records, a copy compared with the original.
struct PlainPartition
{
    std::string bsdName, path;
    uint64_t total, used;
    bool operator==(const PlainPartition& o) const
    {
        return bsdName == o.bsdName && path == o.path && total == o.total && used == o.used;
    }
};
struct PlainDisk
{
    std::string entryPoint, bsdName;
    uint64_t capacity;
    uint32_t sectorSize;
    std::vector<PlainPartition> partitions;
    bool operator==(const PlainDisk& o) const
    {
        return entryPoint == o.entryPoint && bsdName == o.bsdName && capacity == o.capacity &&
               sectorSize == o.sectorSize && partitions == o.partitions;
    }
};
struct PlainDrive
{
    std::string serial, entryPoint, productName, usbVersion;
    uint16_t vendorID, productID;
    std::vector<PlainDisk> disks;
    bool operator==(const PlainDrive& o) const
    {
        return serial == o.serial && entryPoint == o.entryPoint && productName == o.productName &&
               usbVersion == o.usbVersion && vendorID == o.vendorID && productID == o.productID &&
               disks == o.disks;
    }
};

static void BM_CompareUnchangedPlainRecords(benchmark::State& state)
{
    PlainDrive report{"BENCH0003", "IOService:/IOUSBHostDevice@BENCH0003", "Duvo USB 3.0", "3",
                      uint16_t(KOVIX_USB_VENDOR_ID), 0x5A04, {}};
    for (int i = 0; i < 3; ++i) {
        const std::string name = "disk" + std::to_string(70 + i);
        report.disks.push_back({report.entryPoint + "/IOSCSIPeripheralDeviceNub/IOMedia@" + name, name,
                                1000204886016ULL, 512, {{name + "s1", "/Volumes/" + name, 1000, 400}}});
    }
    const PlainDrive held = report;
    bool changed = false;
    for (auto _ : state) {
        changed |= !(held == report);
        benchmark::DoNotOptimize(changed);
    }
    if (changed)
        state.SkipWithError("equal records compared unequal");
}
BENCHMARK(BM_CompareUnchangedPlainRecords);

BENCHMARK_MAIN();
