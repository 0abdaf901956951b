// One vendor exchange (SMART WRITE LOG and READ LOG of a 512-byte sector, each with its acquire
// round) through the SCSI transport, the registry, the pass-through driver and the kernel layer
// to a simulated drive; on one drive, and on four drives from four threads. Beside them their
// baselines in the same run: the simulated drive called directly with the same two command
// blocks (the CPU floor), and the acquire's prescribed sleeps alone (the wall-time floor: a key
// is refused one time in eight, and each refusal costs 5 ms).
//
// Five refused keys in a row make the first send of a fresh connection fail: a documented
// outcome (about once in 35,000 sends), counted in "failed", never an error of the run.
//
// A refused key costs more than its 5 ms: the thread sleeps, and wakes on cold caches. So that
// the stack's own cost shows apart from the prescribed waits, one run of the exchange draws
// only keys the driver takes (the program's random() below skips the refused ones then).
#include <KovixPlatform/Registry.h>
#include <KovixSim/Simulation.h>
#include <array>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <dlfcn.h>
#include <cstring>
#include <string>
#include <unistd.h>

#include "SCSIUtilities.h"
#include "VuDeviceDiskObject.h"

namespace {
std::atomic<bool> refusedKeysDrawn{true};
}

extern "C" long random()
{
    static const auto drawn = reinterpret_cast<long (*)()>(dlsym(RTLD_NEXT, "random"));
    long value = drawn();
    while (!refusedKeysDrawn && value % 8 == 0)
        value = drawn();
    return value;
}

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
    int64_t failed = 0;
    for (auto _ : state) {
        failed += scsi.do_SCSI_ATA_WriteReadSmartLog_cmd(0x4FC24F00, request.data(), 512, reply.data(), 512) != 0;
        benchmark::DoNotOptimize(reply);
    }
    state.counters["exchanges"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["failed"] = double(failed);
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
    int64_t failed = 0;
    for (auto _ : state) {
        Kovix::SCSIUtilities scsi(drive);
        failed += scsi.do_SCSI_ATA_WriteReadSmartLog_cmd(0x4FC24F00, request.data(), 512, reply.data(), 512) != 0;
        benchmark::DoNotOptimize(reply);
    }
    state.counters["exchanges"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["failed"] = double(failed);
}

// The same exchange with keys the driver never refuses: the stack's own cost.
void BM_VendorExchangeWithoutRefusedKeys(benchmark::State& state)
{
    refusedKeysDrawn = false;
    BM_VendorExchange(state);
    refusedKeysDrawn = true;
}

// Baseline: the same SMART WRITE LOG and READ LOG command blocks handed to the drive itself.
void BM_SimulatedDriveDirect(benchmark::State& state)
{
    if (!benchDrive(0)) {
        state.SkipWithError("hardware file not loaded");
        return;
    }
    KovixSim::SimulatedDrive* drive = KovixSim::Simulation::instance().drive("usb0");
    std::array<unsigned char, 512> request = capabilitiesRequest();
    std::array<unsigned char, 512> reply{};
    const uint8_t write[12] = {0xA1, 0x0A, 0x06, 0xD6, 1, 0, 0x4F, 0xC2, 0x4F, 0xB0, 0, 0};
    const uint8_t read[12] = {0xA1, 0x08, 0x0E, 0xD5, 1, 0, 0x4F, 0xC2, 0x4F, 0xB0, 0, 0};
    for (auto _ : state) {
        drive->execute(write, 12, KovixSim::DataDirection::ToDevice, request.data(), 512, 10000);
        drive->execute(read, 12, KovixSim::DataDirection::FromDevice, reply.data(), 512, 10000);
        benchmark::DoNotOptimize(reply);
    }
}

// Baseline: the two acquire rounds of an exchange without the acquire: a key drawn as the
// transport draws it, 5 ms of sleep after each refused one, at most five attempts.
void BM_AcquireSleepsAlone(benchmark::State& state)
{
    for (auto _ : state) {
        for (int round = 0; round < 2; ++round) {
            for (int attempt = 0; attempt < 5; ++attempt) {
                if (random() % 8 != 0)
                    break;
                usleep(5000);
            }
        }
    }
}

} // namespace

BENCHMARK(BM_VendorExchange)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_VendorOperation)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_VendorExchangeWithoutRefusedKeys);
BENCHMARK(BM_SimulatedDriveDirect);
BENCHMARK(BM_AcquireSleepsAlone)->UseRealTime();

BENCHMARK_MAIN();
