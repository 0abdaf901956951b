// The simulated drives of hardware/firmware.xml, and a scratch current folder per test: the
// ASMedia 105x image file has a fixed name in the current folder.
#pragma once

#include <KovixPlatform/Registry.h>
#include <KovixRefusedKeys.h>
#include <KovixSim/Simulation.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "VuDeviceDiskObject.h"
#include "VuDisk.h"

namespace FirmwareTest {

// Builds the drive objects and the surroundings the firmware tests share. Fixture loads the
// hardware once per suite and gives each test its own current folder. Drive wraps an entry of that
// hardware in a drive object that releases itself, and Simulated reaches the state and faults
// behind it. Both therefore need the suite's hardware to be loaded.
struct Released
{
    void operator()(const Kovix::VuObject* object) const { object->release(); }
};
using DrivePtr = std::unique_ptr<Kovix::VuDeviceDiskObject, Released>;

// A drive object as discovery reports it for the simulated drive `id`, whose registry entry
// is "<id>-device", with whole disks of the given BSD names.
inline DrivePtr Drive(const std::string& id, Kovix::VuDeviceInterface bus = Kovix::VuDeviceInterfaceUSB,
                      const std::vector<std::string>& bsdNames = {})
{
    DrivePtr drive(new Kovix::VuDeviceDiskObject(id));
    drive->initDeviceData(bus);
    // The bus passed to initDeviceData decides which data class the drive holds, so each cast is
    // only valid under its own bus check.
    if (bus == Kovix::VuDeviceInterfaceUSB)
        static_cast<Kovix::VuDeviceDiskDataUSB*>(drive->data())->productID = 0x5A04;
    if (bus == Kovix::VuDeviceInterfaceFireWire)
        static_cast<Kovix::VuDeviceDiskDataFireWire*>(drive->data())->productID = 0x609E;
    drive->setEntryPoint(KovixPlatform::EntryPath(KovixSim::Simulation::instance().entry(id + "-device")));
    for (const std::string& bsdName : bsdNames) {
        Kovix::VuDisk* disk = new Kovix::VuDisk;
        disk->setBSDName(bsdName);
        // The disk's path extends the drive's, so the drive's entry point has to be set before
        // this loop.
        disk->setEntryPoint(drive->entryPoint() + "/" + bsdName);
        drive->addDisk(disk);
    }
    return drive;
}

inline KovixSim::SimulatedDrive& Simulated(const std::string& id)
{
    // The id must be one from the loaded hardware, because the result is dereferenced without a
    // check.
    return *KovixSim::Simulation::instance().drive(id);
}

inline std::vector<unsigned char> ReadBytes(const std::string& path)
{
    // A missing file reads as an empty vector, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class Fixture : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        ASSERT_TRUE(KovixSim::Simulation::instance().load(KOVIX_FIRMWARE_HARDWARE, &error)) << error;
    }
    static void TearDownTestSuite() { KovixSim::Simulation::instance().clear(); }

    void SetUp() override
    {
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char pattern[] = "/tmp/kovix-firmware-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _folder = pattern;
        _previous = std::filesystem::current_path();
        std::filesystem::current_path(_folder);
    }
    void TearDown() override
    {
        // The drives outlive the test, and a fault left unused would strike the next one.
        for (const std::string& id : KovixSim::Simulation::instance().driveIDs())
            Simulated(id).clearFaults();
        // The process leaves the scratch folder before deleting it; the error code keeps a failed
        // deletion from throwing.
        std::filesystem::current_path(_previous);
        std::error_code ignored;
        std::filesystem::remove_all(_folder, ignored);
    }

    std::string path(const std::string& name) const { return _folder + "/" + name; }

private:
    std::string _folder;
    std::filesystem::path _previous;
};

} // namespace FirmwareTest
