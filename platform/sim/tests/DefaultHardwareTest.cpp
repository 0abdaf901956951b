/*
 * Loads the default hardware and looks at it the way a client of IOKit would: by matching classes,
 * reading properties, following paths and opening the SMART plug-in. Helpers turn matches into
 * registry paths and properties into plain numbers. Other tests check that a drive is found from
 * entries below it, and that detaching and attaching one changes the registry and the mount table
 * together. The exact counts depend on default.xml, so a change there has to be carried over here.
 */
#include "../../iokit/tests/TestEntries.h"
#include "VendorExchange.h"

#include <IOKit/storage/ata/ATASMARTLib.h>
#include <KovixHardwareConfig.h>
#include <KovixPlatform/Mount.h>
#include <KovixPlatform/Registry.h>
#include <KovixSim/Simulation.h>

#include <gtest/gtest.h>

#include <set>

namespace {

using KovixSim::Simulation;

// Each test starts from a fresh load and must clear it, since a second load into the shared
// simulation would be refused for repeated ids.
class DefaultHardware : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(Simulation::instance().load(KOVIX_SIM_HARDWARE_DIR "/default.xml", &error)) << error;
    }
    void TearDown() override { Simulation::instance().clear(); }
};

// Returns the registry paths of the services of a class, or an empty list if matching fails. The
// matching dictionary is not released here because IOServiceGetMatchingServices consumes it.
std::vector<std::string> Matching(const char* className)
{
    io_iterator_t iterator;
    std::vector<std::string> paths;
    if (IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching(className), &iterator) !=
        KERN_SUCCESS)
        return paths;
    // Each step hands over a reference, released once its path is copied; the iterator needs a
    // release of its own.
    while (io_object_t service = IOIteratorNext(iterator)) {
        paths.push_back(KovixPlatform::EntryPath(service));
        IOObjectRelease(service);
    }
    IOObjectRelease(iterator);
    return paths;
}

// With options 0 only the entry itself is searched; kIORegistryIterateRecursively extends the
// search to the entries below. Reading 64 bits lets a FireWire GUID through whole. A value that is
// not a number gives -1.
long long Number(io_registry_entry_t entry, const char* key, IOOptionBits options)
{
    CFStringRef name = CFStringCreateWithCString(nullptr, key, kCFStringEncodingMacRoman);
    CFTypeRef value = IORegistryEntrySearchCFProperty(entry, kIOServicePlane, name, nullptr, options);
    CFRelease(name);
    long long number = -1;
    if (CFGetTypeID(value) == CFNumberGetTypeID())
        CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number);
    if (value != nullptr)
        CFRelease(value);
    return number;
}

TEST_F(DefaultHardware, OffersEachBusAndTheMountTable)
{
    // Comparing the full path checks the parents as well as the match, and a list of one also
    // proves there is no second device of this class.
    EXPECT_EQ(
        Matching("IOUSBHostDevice"),
        std::vector<std::string>{"IOService:/AppleACPIPlatformExpert/PCI0@0/XHC1@14/Duvo USB 3.0@14100000"});
    EXPECT_EQ(Matching("IOUSBDevice").size(), 1u); // the other maker's stick
    EXPECT_EQ(Matching("IOFireWireDevice").size(), 1u);
    EXPECT_EQ(Matching("IOThunderboltSwitch").size(), 2u); // the Mac's own switch and the Octavo's
    EXPECT_EQ(Matching("IOMedia").size(), 8u);
    EXPECT_EQ(getfsstat(nullptr, 0, MNT_NOWAIT), 5);

    Held usb(IORegistryEntryFromPath(kIOMasterPortDefault, Matching("IOUSBHostDevice")[0].c_str()));
    EXPECT_EQ(Number(usb, "idVendor", 0), KOVIX_USB_VENDOR_ID);
    Held fw(IORegistryEntryFromPath(kIOMasterPortDefault, Matching("IOFireWireDevice")[0].c_str()));
    EXPECT_EQ(Number(fw, "Vendor_ID", 0), KOVIX_FIREWIRE_VENDOR_ID);
    // Too large for 32 bits, so it also exercises the 64-bit branch that the simulation uses for
    // numbers.
    EXPECT_EQ(Number(fw, "GUID", 0), 0x0A4B5C00000ABCDELL);
    // The key sits on an entry below the device, not on the device itself: a plain lookup misses
    // it and the recursive one succeeds.
    EXPECT_EQ(Number(fw, "Unit_Spec_ID", 0), -1);
    EXPECT_NE(Number(fw, "Unit_Spec_ID", kIORegistryIterateRecursively), -1);
}

TEST_F(DefaultHardware, ThunderboltDiskAnswersThroughTheSmartPlugIn)
{
    Held tbSwitch(IORegistryEntryFromPath(
        kIOMasterPortDefault,
        "IOService:/AppleACPIPlatformExpert/PCI0@0/NHI0@1C,2/IOThunderboltSwitchType3@1"));
    ASSERT_NE(tbSwitch.get(), IO_OBJECT_NULL);
    EXPECT_EQ(Number(tbSwitch, "Device Vendor ID", 0), KOVIX_THUNDERBOLT_VENDOR_ID);
    // The switch and the PCI bridge are in separate branches. The link between them is a path
    // stored as a string somewhere below the switch, which the test reads and then follows to a
    // real entry.
    CFTypeRef pciPath = IORegistryEntrySearchCFProperty(tbSwitch, kIOServicePlane, CFSTR("PCI Path"), nullptr,
                                                        kIORegistryIterateRecursively);
    char path[512];
    ASSERT_TRUE(
        CFStringGetCString(static_cast<CFStringRef>(pciPath), path, sizeof path, kCFStringEncodingUTF8));
    CFRelease(pciPath);
    EXPECT_STREQ(path, "IOService:/AppleACPIPlatformExpert/PCI0@0/RP05@1C,4/UPSB@0");
    Held bridge(IORegistryEntryFromPath(kIOMasterPortDefault, path));
    ASSERT_NE(bridge.get(), IO_OBJECT_NULL);

    // entry() lends its handle without a reference, while Held releases what it holds, so the
    // retain below balances that release.
    Held disk(Simulation::instance().entry("octavo-disk"));
    IOObjectRetain(disk);
    IOCFPlugInInterface** plugIn = nullptr;
    SInt32 score;
    ASSERT_EQ(IOCreatePlugInInterfaceForService(disk, kIOATASMARTUserClientTypeID, kIOCFPlugInInterfaceID,
                                                &plugIn, &score),
              KERN_SUCCESS);
    IOATASMARTInterface** smart = nullptr;
    ASSERT_EQ((*plugIn)->QueryInterface(plugIn, CFUUIDGetUUIDBytes(kIOATASMARTInterfaceID),
                                        reinterpret_cast<LPVOID*>(&smart)),
              S_OK);
    Sector request = Request(0, 0x10, 0x00);
    Sector reply{};
    // A command travels as a 512-byte log write and its answer is fetched with a log read of the
    // same size, so the write has to come first.
    EXPECT_EQ((*smart)->SMARTWriteLogAtAddress(smart, 0, request.data(), 512), kIOReturnSuccess);
    EXPECT_EQ((*smart)->SMARTReadLogAtAddress(smart, 0, reply.data(), 512), kIOReturnSuccess);
    EXPECT_EQ(reply[8], 'R');
    // 0x47 has four bits set, 0x40, 0x04, 0x02 and 0x01, as many as the capabilities named here.
    EXPECT_EQ(reply[15], 0x47); // LED, alert, RAID, button
    (*smart)->Release(smart);
    IODestroyPlugInInterface(plugIn);

    // Injected after the first plug-in was closed, so that the next call is a fresh open, which
    // the gate set up by the simulation refuses.
    Simulation::instance().drive("octavo")->injectFault({KovixSim::FaultKind::OpenRefused});
    EXPECT_EQ(IOCreatePlugInInterfaceForService(disk, kIOATASMARTUserClientTypeID, kIOCFPlugInInterfaceID,
                                                &plugIn, &score),
              kIOReturnExclusiveAccess);
    Held usb(Simulation::instance().entry("duvo-usb"));
    IOObjectRetain(usb);
    // The fault is on octavo alone, so duvo is not refused for exclusive access; it fails with
    // another code, as its USB entry offers no SMART plug-in.
    EXPECT_EQ(IOCreatePlugInInterfaceForService(usb, kIOATASMARTUserClientTypeID, kIOCFPlugInInterfaceID,
                                                &plugIn, &score),
              kIOReturnUnsupported);
}

TEST_F(DefaultHardware, DrivesAreFoundFromAnyEntryBelowThem)
{
    Simulation& sim = Simulation::instance();
    EXPECT_EQ(KovixSim::DriveForEntry(sim.entry("duvo-nub")), sim.drive("duvo"));
    EXPECT_EQ(KovixSim::DriveForEntry(sim.entry("quillo-nub")), sim.drive("quillo"));
    EXPECT_EQ(KovixSim::DriveForEntry(sim.entry("octavo-disk")), sim.drive("octavo"));
    // The controller is a fixed entry that belongs to no drive, and neither does anything above
    // it, so the climb ends with null.
    EXPECT_EQ(KovixSim::DriveForEntry(sim.entry("xhc")), nullptr);
    // A driver's own entry, attached below the nub as the kernel layer does.
    Held driver(KovixPlatform::CreateEntry({"KovixScsiType00", "IOSCSIPeripheralDeviceType00", "IOService"}));
    ASSERT_EQ(KovixPlatform::AttachEntry(driver, sim.entry("duvo-nub")), KERN_SUCCESS);
    // This entry was never registered with a drive. It is found only because the climb passes from
    // it to the nub, which was.
    EXPECT_EQ(KovixSim::DriveForEntry(driver), sim.drive("duvo"));
}

TEST_F(DefaultHardware, DetachAndAttachAWholeDrive)
{
    Simulation& sim = Simulation::instance();
    std::string error;
    ASSERT_TRUE(sim.detach("duvo", false, &error)) << error;
    EXPECT_TRUE(Matching("IOUSBHostDevice").empty());
    // Two media fewer than the 8 of the full hardware, and one mount fewer than its 5: that is
    // duvo's share, and attaching restores both.
    EXPECT_EQ(Matching("IOMedia").size(), 6u);
    EXPECT_EQ(getfsstat(nullptr, 0, MNT_NOWAIT), 4);
    ASSERT_TRUE(sim.attach("duvo", &error)) << error;
    EXPECT_EQ(Matching("IOMedia").size(), 8u);
    EXPECT_EQ(getfsstat(nullptr, 0, MNT_NOWAIT), 5);
    // The second argument keeps the mounts, so the table still shows 5 although the drive's
    // entries have left the registry.
    ASSERT_TRUE(sim.detach("octavo", true, &error)) << error;
    EXPECT_EQ(getfsstat(nullptr, 0, MNT_NOWAIT), 5); // kept mounted
    EXPECT_FALSE(sim.detach("nothing", false, &error));
    EXPECT_EQ(error, "no drive or entry \"nothing\"");
}

} // namespace
