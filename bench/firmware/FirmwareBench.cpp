// What a firmware version read costs through the driver: one vendor block for the ASMedia
// 105x/1153 chips, at least 16 single-sector reads and the acknowledgement polling for the
// 1092, each read on a connection of its own; and building a 64 KiB firmware image. The
// transport sleeps 5 ms after each refused acquire, which dominates the wall time. Beside them
// their baselines in the same run: the version block handed to the simulated drive directly,
// the acquire's prescribed sleeps alone for one command, and the image file read and summed.
#include <KovixPlatform/Registry.h>
#include <KovixSim/Simulation.h>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "VuDeviceDiskObject.h"
#include "VuFirmwareChipAsmedia1092.h"
#include "VuFirmwareChipAsmedia1153.h"

namespace {

struct Released
{
    void operator()(const Kovix::VuObject* object) const { object->release(); }
};
using DrivePtr = std::unique_ptr<Kovix::VuDeviceDiskObject, Released>;

DrivePtr usbDrive(const std::string& id)
{
    DrivePtr drive(new Kovix::VuDeviceDiskObject(id));
    drive->initDeviceData(Kovix::VuDeviceInterfaceUSB);
    static_cast<Kovix::VuDeviceDiskDataUSB*>(drive->data())->productID = 0x5A04;
    drive->setEntryPoint(KovixPlatform::EntryPath(KovixSim::Simulation::instance().entry(id + "-device")));
    return drive;
}

// The transport's acquire draws a key that the driver refuses one time in eight; after five
// refusals in a row a command fails, which the "failed" counter shows.
template <typename Chip> void readVersions(benchmark::State& state, const std::string& driveId)
{
    DrivePtr drive = usbDrive(driveId);
    Chip chip;
    int64_t failed = 0;
    for (auto _ : state) {
        std::string version = chip.firmwareVersion(drive.get());
        failed += version.empty();
        benchmark::DoNotOptimize(version);
    }
    state.counters["failed"] = double(failed);
}

void BM_Asmedia105xVersion(benchmark::State& state)
{
    readVersions<Kovix::VuFirmwareChipAsmedia1153>(state, "asm1153");
}
BENCHMARK(BM_Asmedia105xVersion);

void BM_Asmedia1092Version(benchmark::State& state)
{
    readVersions<Kovix::VuFirmwareChipAsmedia1092>(state, "asm1092");
}
BENCHMARK(BM_Asmedia1092Version)->Unit(benchmark::kMicrosecond);

// Baseline: the 105x/1153 version block (0xE4) handed to the drive itself.
void BM_VersionBlockDirect(benchmark::State& state)
{
    KovixSim::SimulatedDrive* drive = KovixSim::Simulation::instance().drive("asm1153");
    if (!drive) {
        state.SkipWithError("no drive");
        return;
    }
    uint8_t cdb[16] = {0xE4, 0x06, 0, 0x07, 0xF0};
    uint8_t version[6];
    for (auto _ : state) {
        drive->execute(cdb, sizeof cdb, KovixSim::DataDirection::FromDevice, version, sizeof version, 10000);
        benchmark::DoNotOptimize(version);
    }
}
BENCHMARK(BM_VersionBlockDirect);

// Baseline: the acquire round of one command without the acquire: a key drawn as the
// transport draws it, 5 ms of sleep after each refused one, at most five attempts.
void BM_AcquireSleepsAlone(benchmark::State& state)
{
    for (auto _ : state) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (random() % 8 != 0)
                break;
            usleep(5000);
        }
    }
}
BENCHMARK(BM_AcquireSleepsAlone)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FirmwareImage64K(benchmark::State& state)
{
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "kovix-firmware-bench";
    std::filesystem::create_directories(folder);
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    {
        std::vector<char> firmware(65536, '\x5A');
        std::ofstream("firmware.bin", std::ios::binary)
            .write(firmware.data(), std::streamsize(firmware.size()));
    }
    Kovix::VuFirmwareChipAsmedia1153 chip;
    for (auto _ : state) {
        if (!chip.generateFirmwareImage("firmware.bin"))
            state.SkipWithError("no image");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 65536);
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_FirmwareImage64K)->Unit(benchmark::kMicrosecond);

// Baseline: the 64 KiB file read whole and its bytes summed.
void BM_ReadAndSum64K(benchmark::State& state)
{
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "kovix-firmware-bench.bin";
    {
        std::vector<char> firmware(65536, '\x5A');
        std::ofstream(file, std::ios::binary).write(firmware.data(), std::streamsize(firmware.size()));
    }
    std::vector<char> bytes(65536);
    for (auto _ : state) {
        std::ifstream in(file, std::ios::binary);
        in.read(bytes.data(), std::streamsize(bytes.size()));
        unsigned sum = 0;
        for (char byte : bytes)
            sum += static_cast<unsigned char>(byte);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 65536);
    std::filesystem::remove(file);
}
BENCHMARK(BM_ReadAndSum64K)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    std::string error;
    if (!KovixSim::Simulation::instance().load(KOVIX_BENCH_HARDWARE, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    KovixSim::Simulation::instance().clear();
    return 0;
}
