// One vendor exchange (SMART WRITE LOG and READ LOG of a 512-byte sector, each with its acquire
// round) through the SCSI transport, the registry, the pass-through driver and the kernel layer
// to a simulated drive; on one drive, and on four drives from four threads.
#include <KovixPlatform/Registry.h>
#include <KovixSim/Simulation.h>
#include <array>
#include <benchmark/benchmark.h>
#include <cstring>
#include <string>

#include "SCSIUtilities.h"
#include "VuDeviceDiskObject.h"

namespace {

const int kDrives = 4;

Kovix::VuDeviceDiskObject* benchDrive(int index)
{
    static Kovix::VuDeviceDiskObject* drives[kDrives] = {};
    static const bool loaded = [] {
        std::string error;
        if (!KovixSim::Simulation::instance().load(KOVIX_BENCH_HARDWARE, &error))
            return false;
        for (int i = 0; i < kDrives; ++i) {
            const std::string id = "usb" + std::to_string(i);
            auto* drive = new Kovix::VuDeviceDiskObject(id);
            drive->initDeviceData(Kovix::VuDeviceInterfaceUSB);
            static_cast<Kovix::VuDeviceDiskDataUSB*>(drive->data())->productID = 0x5A04;
            drive->setEntryPoint(
                KovixPlatform::EntryPath(KovixSim::Simulation::instance().entry(id + "-device")));
            drives[i] = drive;
        }
        return true;
    }();
    return loaded ? drives[index] : nullptr;
}

std::array<unsigned char, 512> capabilitiesRequest()
{
    std::array<unsigned char, 512> request{};
    std::memcpy(request.data(), "KOVIX000W\x00\x10", 11);
    return request;
}

// The exchange on an open transport, as a vendor command makes it.
void BM_VendorExchange(benchmark::State& state)
{
    Kovix::VuDeviceDiskObject* drive = benchDrive(state.thread_index() % kDrives);
    if (!drive) {
        state.SkipWithError("hardware file not loaded");
        return;
    }
    Kovix::SCSIUtilities scsi(drive);
    std::array<unsigned char, 512> request = capabilitiesRequest();
    std::array<unsigned char, 512> reply{};
    for (auto _ : state) {
        if (scsi.do_SCSI_ATA_WriteReadSmartLog_cmd(0x4FC24F00, request.data(), 512, reply.data(), 512) != 0) {
            state.SkipWithError("exchange failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    state.counters["exchanges"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// One whole operation: the transport opened, one exchange, the transport closed.
void BM_VendorOperation(benchmark::State& state)
{
    Kovix::VuDeviceDiskObject* drive = benchDrive(state.thread_index() % kDrives);
    if (!drive) {
        state.SkipWithError("hardware file not loaded");
        return;
    }
    std::array<unsigned char, 512> request = capabilitiesRequest();
    std::array<unsigned char, 512> reply{};
    for (auto _ : state) {
        Kovix::SCSIUtilities scsi(drive);
        if (scsi.do_SCSI_ATA_WriteReadSmartLog_cmd(0x4FC24F00, request.data(), 512, reply.data(), 512) != 0) {
            state.SkipWithError("exchange failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    state.counters["exchanges"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_VendorExchange)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_VendorOperation)->UseRealTime()->Threads(1)->Threads(4);

BENCHMARK_MAIN();
