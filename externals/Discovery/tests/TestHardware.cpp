/*
 * Builds drives as trees of registry entries, plugs them in and out, and fakes mounts, so that a
 * test can play the arrival and removal of a drive. A builder hangs the nub and the media below a
 * loose bus device and returns that device; except for the PCI side of a Thunderbolt drive, the
 * tree enters the registry when the device goes through attach(). Lists remember what was created,
 * attached and mounted, and the destructor works through them. Entries handed to a test are
 * borrowed, since the object owns their references.
 */
#include "TestHardware.h"

#include <KovixPlatform/MountTable.h>
#include <KovixPlatform/Registry.h>
#include <algorithm>

namespace DiscoveryTest {

using namespace KovixPlatform;

static const std::vector<std::string> MediaClass = {"IOMedia", "IOStorage", "IOService"};

TestHardware::TestHardware() : _root(IORegistryGetRootEntry(kIOMasterPortDefault)) {}

TestHardware::~TestHardware()
{
    // Mounts go first, then the device trees, and the references last, because detaching still
    // uses the entries.
    for (const std::string& from : _mounted)
        UnmountFileSystem(from);
    // Newest first, so a device put below another by attachBelow() leaves before its parent.
    // Entries the test has already detached are still listed, and the check skips them.
    for (auto it = _attached.rbegin(); it != _attached.rend(); ++it)
        if (IsEntryAttached(*it))
            DetachEntry(*it);
    for (io_registry_entry_t entry : _created)
        IOObjectRelease(entry);
    IOObjectRelease(_root);
}

// Creates an entry and leaves its reference to the created list, which the destructor releases. A
// parent of 0 keeps the entry loose, as for the top of a drive. With a parent it is attached at
// once, before the caller sets its properties, which suits trees whose top is still outside the
// registry.
static io_registry_entry_t Child(std::vector<io_registry_entry_t>& created, io_registry_entry_t parent,
                                 const std::vector<std::string>& classChain, const std::string& name,
                                 const std::string& location)
{
    io_registry_entry_t entry = CreateEntry(classChain, name, location);
    created.push_back(entry);
    if (parent != 0)
        AttachEntry(entry, parent);
    return entry;
}

io_registry_entry_t TestHardware::nub(io_registry_entry_t parent, const std::string& location)
{
    io_registry_entry_t entry = Child(_created, parent, {"IOSCSIPeripheralDeviceNub", "IOService"},
                                      "IOSCSIPeripheralDeviceNub", location);
    SetEntryNumber(entry, "Peripheral Device Type", 0);
    CFMutableDictionaryRef characteristics = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef vendor = CFStringCreateWithCString(kCFAllocatorDefault, "Kovix", kCFStringEncodingUTF8);
    CFStringRef product = CFStringCreateWithCString(kCFAllocatorDefault, "Test Disk", kCFStringEncodingUTF8);
    // The dictionary retains what it stores through its type callbacks, so the local references to
    // both strings can be dropped below.
    CFDictionarySetValue(characteristics, CFSTR("Vendor Name"), vendor);
    CFDictionarySetValue(characteristics, CFSTR("Product Name"), product);
    SetEntryProperty(entry, "Device Characteristics", characteristics);
    CFRelease(product);
    CFRelease(vendor);
    CFRelease(characteristics);
    return entry;
}

io_registry_entry_t TestHardware::media(const DriveMedia& layout, io_registry_entry_t parent)
{
    io_registry_entry_t whole = Child(_created, parent, MediaClass, "IOMedia", layout.bsdName);
    SetEntryBoolean(whole, "Whole", true);
    SetEntryProperty(whole, "BSD Name", layout.bsdName);
    SetEntryNumber(whole, "Size", static_cast<long long>(layout.size));
    SetEntryNumber(whole, "Preferred Block Size", 512);
    SetEntryBoolean(whole, "Removable", false);
    // attachPartition() finds the disk by this name later; with a duplicate name the first one
    // built wins.
    _wholeMedia.emplace_back(layout.bsdName, whole);
    for (const std::string& partition : layout.partitions) {
        io_registry_entry_t entry = Child(_created, whole, MediaClass, "IOMedia", partition);
        SetEntryBoolean(entry, "Whole", false);
        SetEntryProperty(entry, "BSD Name", partition);
        // Each partition reports half the disk, however many there are: the default 1000204886016
        // bytes give 500102443008.
        SetEntryNumber(entry, "Size", static_cast<long long>(layout.size / 2));
    }
    return whole;
}

io_registry_entry_t TestHardware::usbDrive(const std::string& serial, int vendorID, int productID,
                                           const DriveMedia& layout, const std::string& className)
{
    io_registry_entry_t device = Child(_created, 0, {className, "IOService"}, className, serial);
    SetEntryProperty(device, "USB Serial Number", serial);
    SetEntryNumber(device, "idVendor", vendorID);
    SetEntryNumber(device, "idProduct", productID);
    SetEntryProperty(device, "USB Product Name", std::string("Duvo USB 3.0"));
    SetEntryNumber(device, "Device Speed", 3);
    media(layout, nub(device, serial));
    return device;
}

io_registry_entry_t TestHardware::fireWireDrive(int64_t guid, const DriveMedia& layout)
{
    const std::string location = std::to_string(guid);
    io_registry_entry_t device =
        Child(_created, 0, {"IOFireWireDevice", "IOService"}, "IOFireWireDevice", location);
    SetEntryNumber(device, "GUID", guid);
    SetEntryProperty(device, "FireWire Product Name", std::string("Kovix Quillo"));
    SetEntryProperty(device, "FireWire Vendor Name", std::string("Kovix"));
    // The ids sit on the unit below the device: found by the recursive search.
    io_registry_entry_t unit =
        Child(_created, device, {"IOFireWireUnit", "IOService"}, "IOFireWireUnit", location);
    SetEntryNumber(unit, "Vendor_ID", 0x0A4B5C);
    SetEntryNumber(unit, "Unit_Spec_ID", 0x609E);
    media(layout, nub(unit, location));
    return device;
}

// Builds two separate trees: bridge, function, nub and media on the PCI side, and the switch with
// its two ports. Their link is the PCI Path on the second port, so with showsPCIPath false the
// switch does not tell where its disk is. Detaching the returned switch leaves the PCI side, disk
// included, in the registry until the destructor runs.
io_registry_entry_t TestHardware::thunderboltDrive(int64_t uid, const DriveMedia& layout, bool showsPCIPath)
{
    const std::string location = std::to_string(uid);
    io_registry_entry_t bridge = Child(_created, 0, {"IOPCIDevice", "IOService"}, "pci-bridge", location);
    io_registry_entry_t function =
        Child(_created, bridge, {"IOPCIDevice", "IOService"}, "pci-function", location);
    SetEntryNumber(function, "IOPCIMSIMode", 1);
    // Stores the value as four bytes, lowest first: 0x1DA5 becomes A5 1D 00 00.
    auto data = [function](const char* key, uint16_t value) {
        const UInt8 bytes[4] = {static_cast<UInt8>(value & 0xFF), static_cast<UInt8>(value >> 8), 0, 0};
        CFDataRef property = CFDataCreate(kCFAllocatorDefault, bytes, 4);
        SetEntryProperty(function, key, property);
        CFRelease(property);
    };
    data("vendor-id", 0x1DA5);
    data("device-id", 0x0012);
    data("subsystem-vendor-id", 0x1DA5);
    data("subsystem-id", 0x0101);
    media(layout, nub(function, location));
    // Has to come before the path is taken below, so that it is the path of a bridge standing
    // under the root.
    attach(bridge);

    io_registry_entry_t device =
        Child(_created, 0, {"IOThunderboltSwitch", "IOService"}, "IOThunderboltSwitch", location);
    SetEntryNumber(device, "UID", uid);
    SetEntryNumber(device, "Device Vendor ID", 7);
    SetEntryNumber(device, "Device Model ID", 0x0012);
    SetEntryProperty(device, "Device Model Name", std::string("Octavo Thunderbolt"));
    SetEntryProperty(device, "Device Vendor Name", std::string("Kovix"));
    io_registry_entry_t other = Child(_created, device, {"IOThunderboltPort", "IOService"}, "port", "1");
    SetEntryNumber(other, "Adapter Type", 1);
    io_registry_entry_t upstream = Child(_created, device, {"IOThunderboltPort", "IOService"}, "port", "2");
    SetEntryNumber(upstream, "Adapter Type", 0x100102);
    if (showsPCIPath)
        SetEntryProperty(upstream, "PCI Path", EntryPath(bridge));
    return device;
}

void TestHardware::attach(io_registry_entry_t device)
{
    AttachEntry(device, _root);
    _attached.push_back(device);
}

void TestHardware::attachBelow(io_registry_entry_t device, io_registry_entry_t parent)
{
    AttachEntry(device, parent);
    _attached.push_back(device);
}

// The device stays in the lists and keeps its reference, so it can be attached again. Being listed
// twice is no problem, as the destructor checks before each detach.
void TestHardware::detach(io_registry_entry_t device)
{
    DetachEntry(device);
}

io_registry_entry_t TestHardware::attachPartition(const std::string& wholeBSDName,
                                                  const std::string& partition)
{
    io_registry_entry_t whole = wholeMedia(wholeBSDName);
    if (whole == 0)
        return 0;
    // Child() would attach the entry before it has its properties. The disk may already be in the
    // registry here, so the entry is completed first and whoever learns of the new partition finds
    // its BSD Name.
    io_registry_entry_t entry = CreateEntry(MediaClass, "IOMedia", partition);
    _created.push_back(entry);
    SetEntryBoolean(entry, "Whole", false);
    SetEntryProperty(entry, "BSD Name", partition);
    AttachEntry(entry, whole);
    return entry;
}

io_registry_entry_t TestHardware::wholeMedia(const std::string& bsdName) const
{
    for (const auto& [name, whole] : _wholeMedia)
        if (name == bsdName)
            return whole;
    return 0;
}

void TestHardware::mount(const std::string& partition, const std::string& mountPoint, uint64_t blocks,
                         uint64_t freeBlocks)
{
    MountedFileSystem fileSystem;
    fileSystem.from = "/dev/" + partition;
    fileSystem.on = mountPoint;
    fileSystem.blocks = blocks;
    fileSystem.freeBlocks = freeBlocks;
    // Half of the free blocks count as available, so the two figures differ: 40 free blocks give
    // 20 available.
    fileSystem.availableBlocks = freeBlocks / 2;
    MountFileSystem(fileSystem);
    _mounted.push_back(fileSystem.from);
}

std::string TestHardware::pathOf(io_registry_entry_t entry) const
{
    return EntryPath(entry);
}

} // namespace DiscoveryTest
