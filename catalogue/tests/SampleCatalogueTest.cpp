/*
 * Checks the sample catalogue against simulated hardware. The parser's devices are copied into the
 * VuKovixDevice registry, drive objects are filled from the simulation's entries, and the
 * registry's answers for each drive are compared with a table of expected values. Each drive must
 * also answer a real command with the capabilities its simulated state holds. The registry and the
 * simulation are shared by the process, so the test loads both before discovery and empties both
 * at the end.
 */
#include "DevicesXMLParser.h"
#include "VuApplication.h"
#include "VuDeviceDiskObject.h"
#include "VuDeviceDiskProvider.h"
#include "VuKovixDevice.h"
#include "VuSCSIKovixCommand.h"

#include <KovixSim/Simulation.h>

#include <gtest/gtest.h>

using namespace Kovix;

namespace {

// The catalogue's chip connections (1 USB, 2 Thunderbolt, 3 FireWire, 4 PCI) as bus interfaces.
int busInterface(ChipXMLInfo::_XMLFirmTypeConnection connection)
{
    // The two numberings agree only on USB: Thunderbolt goes from 2 to 4, FireWire from 3 to 2 and
    // PCI from 4 to 3, so a plain cast would pick the wrong bus. Anything else becomes 0.
    switch (connection) {
    case ChipXMLInfo::XMLFirmTypeUSB:
        return 1;
    case ChipXMLInfo::XMLFirmTypeTDB:
        return 4;
    case ChipXMLInfo::XMLFirmTypeFW:
        return 2;
    case ChipXMLInfo::XMLFirmTypePCI:
        return 3;
    default:
        return 0;
    }
}

void loadIntoRegistry(const DevicesXMLParser& parser)
{
    // Emptied first, so that the registry holds this catalogue's models alone and a second load
    // adds no duplicates.
    VuKovixDevice::removeAllKovixDevices();
    for (const DeviceXMLInfo& device : parser.devices) {
        VuKovixDeviceStruct model;
        model.idUSB = device.idUSB;
        model.idFW = device.idFW.toStdString();
        model.idTHB = device.idTHB;
        model.idPCI = device.idPCI;
        model.marketingName = device.marketingName.toStdString();
        model.marketingModel = device.marketingModel.toStdString();
        model.iconName = device.iconName.toStdString();
        model.isMultiInterface = device.isMultiInterface;
        model.isSupportingKovixCommands = device.isSupportingKovixCommands;
        model.isUsingHardwareIdAsSerial = device.isUsingHardwareIdAsSerial;
        model.forceATAforTHB = device.forceATAforTHB;
        for (const ChipXMLInfo& chip : device.chips)
            model.firmwares.push_back(
                {chip.vendor.toStdString(), chip.name.toStdString(), busInterface(chip.connection), false});
        VuKovixDevice::addKovixDevice(model);
    }
}

// Deleter for unique_ptr: framework objects are given up through release(), not delete, and this
// also happens when an assertion leaves the test early.
struct Released
{
    void operator()(const VuObject* object) const
    {
        if (object)
            object->release();
    }
};

} // namespace

TEST(SampleCatalogue, KnowsEveryKovixDriveOfTheDemoMachine)
{
    // Discovery logs what it finds through the framework's logger.
    VuApplication application({"sample-catalogue-test"});
    application.start();
    KovixSim::Simulation& simulation = KovixSim::Simulation::instance();
    std::string error;
    ASSERT_TRUE(simulation.load(KOVIX_SIM_HARDWARE_DIR "/default.xml", &error)) << error;
    DevicesXMLParser parser(QStringLiteral(KOVIX_SAMPLE_CATALOGUE_PATH));
    ASSERT_TRUE(parser.load());
    loadIntoRegistry(parser);

    const struct
    {
        // The entry is the service the drive is filled from; the simulated name finds the drive
        // whose state gives the expected capabilities. They differ because the entry also names a
        // bus or a switch, as in "quillo-fw" and "quillo".
        const char* entry;
        const char* simulated;
        // Has to suit the entry's bus, since each bus has its own fill function.
        VuDeviceDiskObject* (*fill)(io_service_t);
        const char* marketingName;
        bool multiInterface;
        size_t chips;
    } cases[] = {
        {"duvo-usb", "duvo", fillMacDeviceUSBObject, "Duvo USB 3.0", false, 1},
        {"quillo-fw", "quillo", fillMacDeviceFWObject, "Quillo", true, 2},
        {"octavo-switch", "octavo", fillMacDeviceTDBObject, "Octavo Thunderbolt", false, 1},
    };
    for (const auto& c : cases) {
        std::unique_ptr<VuDeviceDiskObject, Released> drive(c.fill(simulation.entry(c.entry)));
        // Ends the test on a null drive, which the checks below would otherwise use.
        ASSERT_TRUE(drive) << c.entry;
        EXPECT_TRUE(VuKovixDevice::isKovixDevice(drive.get())) << c.entry;
        EXPECT_TRUE(VuKovixDevice::isSupportingKovixCommandsDevice(drive.get())) << c.entry;
        EXPECT_EQ(VuKovixDevice::getMarketingNameDevice(drive.get()), c.marketingName) << c.entry;
        EXPECT_EQ(VuKovixDevice::isMultiInterfaceDevice(drive.get()), c.multiInterface) << c.entry;
        EXPECT_EQ(VuKovixDevice::getFirmwares(drive.get()).size(), c.chips) << c.entry;

        // The acceptance test: the drive answers GET_CAPABILITIES.
        VuSCSIKovixCommand command(drive.get(), VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
        // Starts at 0, so a command that leaves it unwritten cannot match a drive with non-zero
        // capabilities.
        unsigned int capabilities = 0;
        EXPECT_EQ(command.do_GET_CAPABILITIES_cmd(capabilities), 0) << c.entry;
        EXPECT_EQ(capabilities, simulation.drive(c.simulated)->state().capabilities) << c.entry;
    }

    std::unique_ptr<VuDeviceDiskObject, Released> stick(
        fillMacDeviceUSBObject(simulation.entry("stick-usb")));
    // Passes both when no object is made for the stick and when one is made but its model takes no
    // Kovix commands.
    EXPECT_FALSE(stick && VuKovixDevice::isSupportingKovixCommandsDevice(stick.get()));

    VuKovixDevice::removeAllKovixDevices();
    simulation.clear();
    application.stop(0);
}
