/*
 * Checks how a drive is recognised as the maker's and matched to a listed model, bus by bus.
 * Helpers build drives that carry one bus record, and a fixture refills the process-wide model
 * list before each test and empties it afterwards. The tests then ask the static queries about
 * those drives, remove entries by index, and query while another thread reloads the list. Entry
 * order matters: the first match wins, and the removal test counts on fixed positions.
 */
#include "VuDeviceDiskData.h"
#include "VuDeviceDiskObject.h"
#include "VuKovixDevice.h"

#include <KovixHardwareConfig.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace Kovix;

namespace {

// Hands the object back through release() instead of delete; unique_ptr calls this only for a
// non-null pointer.
struct Release
{
    void operator()(VuDeviceDiskObject* device) const { device->release(); }
};
using Drive = std::unique_ptr<VuDeviceDiskObject, Release>;

// The bus given here decides which record type the callers may cast data() to, so initDeviceData
// has to run before they use it.
Drive makeDrive(VuDeviceInterface bus)
{
    Drive drive(new VuDeviceDiskObject("SERIAL"));
    drive->initDeviceData(bus);
    return drive;
}

Drive usbDrive(uint16_t vendor, uint16_t product)
{
    Drive drive = makeDrive(VuDeviceInterfaceUSB);
    // The cast is unchecked. It is right only because the USB bus was passed just above, so the
    // two must change together.
    auto* usb = static_cast<VuDeviceDiskDataUSB*>(drive->data());
    usb->vendorID = vendor;
    usb->productID = product;
    return drive;
}

// The cases below use the product name to find the model, and either the vendor id or the vendor
// name to recognise the maker.
Drive fireWireDrive(uint16_t vendor, const std::string& vendorName, const std::string& productName)
{
    Drive drive = makeDrive(VuDeviceInterfaceFireWire);
    auto* fw = static_cast<VuDeviceDiskDataFireWire*>(drive->data());
    fw->vendorID = vendor;
    fw->vendorName = vendorName;
    fw->productName = productName;
    return drive;
}

// All four ids have the same type and are passed on by position, so swapping two of them still
// compiles.
Drive pciDrive(uint16_t vendor, uint16_t device, uint16_t subsystemVendor, uint16_t subsystem)
{
    Drive drive = makeDrive(VuDeviceInterfacePCI);
    auto* pci = static_cast<VuDeviceDiskDataPCI*>(drive->data());
    *pci = VuDeviceDiskDataPCI{vendor, device, subsystemVendor, subsystem};
    return drive;
}

Drive thunderboltDrive(uint16_t vendor, uint16_t product)
{
    Drive drive = makeDrive(VuDeviceInterfaceThunderbolt);
    auto* thb = static_cast<VuDeviceDiskDataThunderbolt*>(drive->data());
    thb->vendorID = vendor;
    thb->productID = product;
    return drive;
}

// Leaves every id for the caller to set. The texts derive from the name ("pci" gives "pci model"
// and "pci.icns"), and the flags are all true with one firmware, so a false or empty answer can
// only mean that the query refused the drive.
VuKovixDeviceStruct model(const std::string& name)
{
    VuKovixDeviceStruct entry;
    entry.marketingName = name;
    entry.marketingModel = name + " model";
    entry.iconName = name + ".icns";
    entry.isSupportingKovixCommands = true;
    entry.isMultiInterface = true;
    entry.isUsingHardwareIdAsSerial = true;
    entry.forceATAforTHB = true;
    entry.firmwares.push_back({"Asmedia", "1153", 1, false});
    return entry;
}

class KnownModels : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The list is static and outlives a test, so leftovers would add duplicates and shift the
        // indexes.
        VuKovixDevice::removeAllKovixDevices();
        VuKovixKnownDevicesFill();
    }
    void TearDown() override { VuKovixDevice::removeAllKovixDevices(); }

    // Static, so the reloading thread can call it without the fixture object. Order and count
    // matter: RemovingByIndex expects seven entries with "usb first" at index 1.
    static void VuKovixKnownDevicesFill()
    {
        // Stands first, so it would win if a zero product id or an empty name counted as a match.
        VuKovixDeviceStruct zeroIds = model("zero ids"); // every id 0, idFW empty
        VuKovixDevice::addKovixDevice(zeroIds);
        VuKovixDeviceStruct usbFirst = model("usb first");
        usbFirst.idUSB = 0x5A04;
        VuKovixDevice::addKovixDevice(usbFirst);
        // Shares its id with the entry before it, to show that the search stops at the first
        // match.
        VuKovixDeviceStruct usbSecond = model("usb second");
        usbSecond.idUSB = 0x5A04;
        VuKovixDevice::addKovixDevice(usbSecond);
        VuKovixDeviceStruct fwUpper = model("fw upper");
        fwUpper.idFW = "ABC DRIVE";
        VuKovixDevice::addKovixDevice(fwUpper);
        VuKovixDeviceStruct fwMixed = model("fw mixed");
        // Cannot be found: the drive's name is compared as "XYZ DRIVE", which differs from this
        // mixed-case text.
        fwMixed.idFW = "Xyz Drive";
        VuKovixDevice::addKovixDevice(fwMixed);
        VuKovixDeviceStruct pci = model("pci");
        pci.idPCI = 0x0042;
        VuKovixDevice::addKovixDevice(pci);
        VuKovixDeviceStruct thb = model("thunderbolt");
        thb.idTHB = 0x0012;
        VuKovixDevice::addKovixDevice(thb);
    }
};

} // namespace

TEST_F(KnownModels, MakerTestAndModelSearchByBus)
{
    const uint16_t usbVendor = KOVIX_USB_VENDOR_ID;
    const uint16_t fwVendor = static_cast<uint16_t>(KOVIX_FIREWIRE_VENDOR_ID); // as the record holds it
    const uint16_t pciVendor = KOVIX_PCI_VENDOR_ID;
    const uint16_t thbVendor = KOVIX_THUNDERBOLT_VENDOR_ID;
    // Each row owns its drive through a move-only pointer, so the loop below must take the rows by
    // reference.
    const struct
    {
        const char* what;
        Drive drive;
        bool maker;
        const char* model; // null: no model found
    } cases[] = {
        {"usb, first of two with the id", usbDrive(usbVendor, 0x5A04), true, "usb first"},
        {"usb product id 0 matches no entry", usbDrive(usbVendor, 0), true, nullptr},
        {"usb of another maker", usbDrive(0x2F1E, 0x5A04), false, "usb first"},
        {"firewire name upper-cased", fireWireDrive(fwVendor, "", "Abc Drive"), true, "fw upper"},
        {"firewire: idFW is not upper-cased", fireWireDrive(fwVendor, "", "Xyz Drive"), true, nullptr},
        {"firewire by vendor name", fireWireDrive(0x1234, "kovix", "ABC DRIVE"), true, "fw upper"},
        {"firewire of another maker", fireWireDrive(0x1234, "Kovix Inc", "ABC DRIVE"), false, "fw upper"},
        {"firewire with empty name", fireWireDrive(fwVendor, "", ""), true, nullptr},
        {"pci by vendor and device", pciDrive(pciVendor, 0x0042, 0, 0), true, "pci"},
        {"pci by subsystem", pciDrive(0x1F0A, 0x0042, pciVendor, 0x0042), true, "pci"},
        {"pci: device id of another vendor", pciDrive(0x1F0A, 0x0042, 0x1F0A, 0x0042), false, nullptr},
        {"thunderbolt", thunderboltDrive(thbVendor, 0x0012), true, "thunderbolt"},
        {"thunderbolt unknown product", thunderboltDrive(thbVendor, 0x0013), true, nullptr},
        {"thunderbolt of another vendor", thunderboltDrive(1, 0x0012), false, "thunderbolt"},
        {"no bus record", Drive(new VuDeviceDiskObject("bare")), false, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VuKovixDevice::isKovixDevice(c.drive.get()), c.maker) << c.what;
        VuKovixDeviceStruct found;
        // A marker that shows a failed search leaves the caller's struct alone.
        found.marketingName = "untouched";
        const bool listed = VuKovixDevice::searchInKovixKnownDevices(c.drive.get(), found);
        EXPECT_EQ(listed, c.model != nullptr) << c.what;
        EXPECT_EQ(found.marketingName, c.model ? c.model : "untouched") << c.what;

        // The queries need both the maker test and a listed model.
        const bool answers = c.maker && c.model;
        // Example: the USB drive of another maker finds "usb first", yet every query answers false
        // or empty because the maker test fails.
        EXPECT_EQ(VuKovixDevice::isSupportingKovixCommandsDevice(c.drive.get()), answers) << c.what;
        EXPECT_EQ(VuKovixDevice::isMultiInterfaceDevice(c.drive.get()), answers) << c.what;
        EXPECT_EQ(VuKovixDevice::isUsingHardwareIDAsSerialDevice(c.drive.get()), answers) << c.what;
        EXPECT_EQ(VuKovixDevice::isForceATAforTHB(c.drive.get()), answers) << c.what;
        EXPECT_EQ(VuKovixDevice::getMarketingNameDevice(c.drive.get()), answers ? c.model : "") << c.what;
        EXPECT_EQ(VuKovixDevice::getMarketingModelDevice(c.drive.get()),
                  answers ? std::string(c.model) + " model" : "")
            << c.what;
        EXPECT_EQ(VuKovixDevice::getIconPath(c.drive.get()), answers ? std::string(c.model) + ".icns" : "")
            << c.what;
        EXPECT_EQ(VuKovixDevice::getFirmwares(c.drive.get()).size(), answers ? 1u : 0u) << c.what;
    }
    EXPECT_FALSE(VuKovixDevice::isKovixDevice(nullptr));
    EXPECT_FALSE(VuKovixDevice::isSupportingKovixCommandsDevice(nullptr));
}

TEST_F(KnownModels, RemovingByIndex)
{
    ASSERT_EQ(VuKovixDevice::getKovixDeviceList().size(), 7u);
    // Valid indexes are 0 to 6, so 7 is one past the end and must change nothing.
    VuKovixDevice::removeKovixDevice(7);
    EXPECT_EQ(VuKovixDevice::getKovixDeviceList().size(), 7u);
    VuKovixDevice::removeKovixDevice(1); // "usb first"
    const auto list = VuKovixDevice::getKovixDeviceList();
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(std::next(list.begin())->marketingName, "usb second");
    // The temporary drive lives until the end of the full expression, so the raw pointer stays
    // valid during the call.
    EXPECT_EQ(VuKovixDevice::getMarketingNameDevice(usbDrive(KOVIX_USB_VENDOR_ID, 0x5A04).get()),
              "usb second");

    VuKovixDevice::removeAllKovixDevices();
    EXPECT_TRUE(VuKovixDevice::getKovixDeviceList().empty());
    // The maker test does not depend on the list, but with no entries left there is no model to
    // answer from.
    EXPECT_FALSE(VuKovixDevice::isSupportingKovixCommandsDevice(usbDrive(KOVIX_USB_VENDOR_ID, 0x5A04).get()));
}

// Pollers query while the catalogue is reloaded; run under ThreadSanitizer.
TEST_F(KnownModels, QueriesAndReloadsFromSeveralThreads)
{
    Drive drive = usbDrive(KOVIX_USB_VENDOR_ID, 0x5A04);
    std::thread reloader([] {
        for (int i = 0; i < 200; ++i) {
            VuKovixDevice::removeAllKovixDevices();
            VuKovixKnownDevicesFill();
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const std::string name = VuKovixDevice::getMarketingNameDevice(drive.get());
        // An empty name is allowed, since a query may fall between the clearing and the refill.
        // "usb second" is not, because "usb first" is added before it.
        EXPECT_TRUE(name.empty() || name == "usb first") << name;
    }
    // After the join the last refill is complete, so the name can be checked exactly.
    reloader.join();
    EXPECT_EQ(VuKovixDevice::getMarketingNameDevice(drive.get()), "usb first");
}
