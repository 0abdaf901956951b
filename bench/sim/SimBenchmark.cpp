// What the simulation costs the code above it: one vendor exchange on a drive, a property
// search through the registry, and an attach reaching a notification callback on its run loop.
// Beside each its baseline in the same run: the two sectors copied, the same key looked up in
// plain maps along the same walk, and a bare wake-up of another thread.
#include "../../platform/iokit/tests/PortThread.h"

#include <KovixPlatform/Registry.h>
#include <KovixSim/Simulation.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

void VendorExchange(benchmark::State& state)
{
    KovixSim::DriveState s;
    s.capabilities = KovixSim::CapabilityLED | KovixSim::CapabilityButton;
    KovixSim::SimulatedDrive drive("bench", s);
    uint8_t request[512] = {}, reply[512];
    std::memcpy(request, "KOVIX000W", 9);
    request[10] = 0x10;
    const uint8_t write[12] = {0xA1, 0x0A, 0x06, 0xD6, 1, 0, 0x4F, 0xC2, 0x4F, 0xB0, 0, 0};
    const uint8_t read[12] = {0xA1, 0x08, 0x0E, 0xD5, 1, 0, 0x4F, 0xC2, 0x4F, 0xB0, 0, 0};
    for (auto _ : state) {
        drive.execute(write, 12, KovixSim::DataDirection::ToDevice, request, 512, 10000);
        drive.execute(read, 12, KovixSim::DataDirection::FromDevice, reply, 512, 10000);
        benchmark::DoNotOptimize(reply[15]);
    }
}
BENCHMARK(VendorExchange);

// Baseline: the request copied in and a reply copied out, as the drive must at least do.
void CopyTwoSectors(benchmark::State& state)
{
    uint8_t request[512] = {}, held[512], reply[512];
    std::memcpy(request, "KOVIX000W", 9);
    for (auto _ : state) {
        benchmark::DoNotOptimize(request);
        std::memcpy(held, request, 512);
        benchmark::DoNotOptimize(held);
        std::memcpy(reply, held, 512);
        benchmark::DoNotOptimize(reply);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(CopyTwoSectors);

void RecursiveSearchFromADevice(benchmark::State& state)
{
    KovixSim::Simulation::instance().load(KOVIX_SIM_HARDWARE_DIR "/default.xml");
    const io_registry_entry_t device = KovixSim::Simulation::instance().entry("duvo-usb");
    for (auto _ : state) {
        CFTypeRef value = IORegistryEntrySearchCFProperty(
            device, kIOServicePlane, CFSTR("Peripheral Device Type"), nullptr, kIORegistryIterateRecursively);
        benchmark::DoNotOptimize(value);
        CFRelease(value);
    }
    KovixSim::Simulation::instance().clear();
}
BENCHMARK(RecursiveSearchFromADevice);

// Baseline: the drive's entries as plain maps of property names, searched in the same order
// (the device, its interface, the nub that has the key).
void PlainMapSearch(benchmark::State& state)
{
    std::vector<std::map<std::string, int>> entries = {
        {{"idVendor", 1}, {"idProduct", 2}, {"USB Serial Number", 3}, {"USB Product Name", 4}},
        {{"bInterfaceNumber", 5}},
        {{"Peripheral Device Type", 0}, {"Vendor Identification", 6}, {"Product Identification", 7}},
    };
    const std::string key = "Peripheral Device Type";
    for (auto _ : state) {
        int value = -1;
        for (const auto& entry : entries) {
            const auto at = entry.find(key);
            if (at != entry.end()) {
                value = at->second;
                break;
            }
        }
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(PlainMapSearch);

struct Delivery
{
    std::mutex lock;
    std::condition_variable arrived;
    int count = 0;
    static void callback(void* refcon, io_iterator_t iterator)
    {
        auto* self = static_cast<Delivery*>(refcon);
        while (io_object_t entry = IOIteratorNext(iterator))
            IOObjectRelease(entry);
        std::lock_guard<std::mutex> guard(self->lock);
        ++self->count;
        self->arrived.notify_all();
    }
};

void AttachToCallback(benchmark::State& state)
{
    PortThread loop;
    Delivery delivery;
    io_iterator_t notification;
    IOServiceAddMatchingNotification(loop.port, kIOFirstMatchNotification, IOServiceMatching("BenchDisk"),
                                     Delivery::callback, &delivery, &notification);
    while (io_object_t entry = IOIteratorNext(notification))
        IOObjectRelease(entry);
    const io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
    const io_registry_entry_t disk = KovixPlatform::CreateEntry({"BenchDisk", "IOService"});
    for (auto _ : state) {
        const int before = delivery.count;
        KovixPlatform::AttachEntry(disk, root);
        std::unique_lock<std::mutex> guard(delivery.lock);
        delivery.arrived.wait(guard, [&] { return delivery.count > before; });
        guard.unlock();
        state.PauseTiming();
        KovixPlatform::DetachEntry(disk);
        state.ResumeTiming();
    }
    IOObjectRelease(notification);
    IOObjectRelease(disk);
    IOObjectRelease(root);
}
BENCHMARK(AttachToCallback)->UseRealTime();

// Baseline: another thread woken through a condition variable, and the wake-up heard back.
void WakeAnotherThread(benchmark::State& state)
{
    std::mutex lock;
    std::condition_variable changed;
    int asked = 0, answered = 0;
    bool stopping = false;
    std::thread other([&] {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            changed.wait(guard, [&] { return stopping || asked > answered; });
            if (stopping)
                return;
            answered = asked;
            changed.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> guard(lock);
        ++asked;
        changed.notify_all();
        changed.wait(guard, [&] { return answered == asked; });
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    changed.notify_all();
    other.join();
}
BENCHMARK(WakeAnotherThread)->UseRealTime();

} // namespace
