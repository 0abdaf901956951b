/*
 * Matches discovered drives against a shared list of known models and reads a model's properties
 * from the entry found. The property getters go through queryKnownModel, which applies the maker
 * test and then has withModel walk the list; searchInKovixKnownDevices goes straight to withModel.
 * Values are copied out while the registry lock is held, so they stay valid when the list changes
 * later. Entries are tried in the order they were added, so the earlier of two matching models
 * wins.
 */
#include "VuKovixDevice.h"

#include "VuDeviceDiskData.h"
#include "VuDeviceDiskObject.h"
#include "VuMutex.h"

#include <KovixHardwareConfig.h>

#include <cctype>
#include <iterator>

namespace Kovix {

namespace {

// Built at first use and destroyed at exit; the list is only touched under the lock, which is
// recursive so that a caller holding it may query again.
std::list<VuKovixDeviceStruct>& VuKovixKnownDevices()
{
    static std::list<VuKovixDeviceStruct> devices;
    return devices;
}

const VuMutex& VuKovixKnownDevicesMutex()
{
    static const VuMutex mutex(VuMutexModeRecursive);
    return mutex;
}

std::string upperCase(const std::string& text)
{
    std::string upper = text;
    // The cast matters: toupper is undefined for the negative values a plain char can hold.
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

// The bus decides which record type data() is cast to, so the caller must have checked that data()
// is not null. The tests against 0 and the empty name keep an entry without an id for this bus
// from matching a drive that reports 0 or no name.
bool matches(const VuKovixDeviceStruct& entry, const VuDeviceDiskObject& device, const std::string& fwName)
{
    switch (device.devInterface()) {
    case VuDeviceInterfaceUSB:
        return entry.idUSB != 0 &&
               static_cast<const VuDeviceDiskDataUSB*>(device.data())->productID == entry.idUSB;
    case VuDeviceInterfaceFireWire:
        return !entry.idFW.empty() && fwName == entry.idFW;
    case VuDeviceInterfacePCI: {
        if (entry.idPCI == 0)
            return false;
        const auto* pci = static_cast<const VuDeviceDiskDataPCI*>(device.data());
        // Vendor and product must come from the same pair: the maker's id as vendor does not
        // combine with a matching subsystem id.
        return (pci->vendorID == KOVIX_PCI_VENDOR_ID && pci->deviceID == entry.idPCI) ||
               (pci->subsystemVendorID == KOVIX_PCI_VENDOR_ID && pci->subsystemID == entry.idPCI);
    }
    case VuDeviceInterfaceThunderbolt:
        return entry.idTHB != 0 &&
               static_cast<const VuDeviceDiskDataThunderbolt*>(device.data())->productID == entry.idTHB;
    default:
        return false;
    }
}

// Calls `read` on the drive's first listed model under the registry lock; false when the
// drive has no record of its bus or no model matches.
template <typename Read> bool withModel(const VuDeviceDiskObject* device, Read read)
{
    if (!device || !device->data())
        return false;
    const VuDeviceInterface bus = device->devInterface();
    if (bus < VuDeviceInterfaceUSB || bus > VuDeviceInterfaceThunderbolt)
        return false;
    // Upper-cased once, not once per entry.
    const std::string fwName =
        bus == VuDeviceInterfaceFireWire
            ? upperCase(static_cast<const VuDeviceDiskDataFireWire*>(device->data())->productName)
            : std::string();
    VuMutexLocker locker(VuKovixKnownDevicesMutex());
    for (const VuKovixDeviceStruct& entry : VuKovixKnownDevices()) {
        if (matches(entry, *device, fwName)) {
            // Runs with the lock held, on a reference into the list, so the callback must copy
            // what it needs and not keep the reference.
            read(entry);
            return true;
        }
    }
    return false;
}

template <typename T, typename Read> T queryKnownModel(const VuDeviceDiskObject* device, Read read)
{
    // Value-initialised, so an unlisted drive gives false, an empty string or an empty vector. A
    // caller cannot tell this from a listed model holding the same value.
    T value{};
    if (VuKovixDevice::isKovixDevice(device))
        withModel(device, [&](const VuKovixDeviceStruct& entry) { value = read(entry); });
    return value;
}

} // namespace

// Duplicates are not looked for: a second entry with the same ids is stored, but the first one
// answers the queries.
void VuKovixDevice::addKovixDevice(const VuKovixDeviceStruct& device)
{
    VuMutexLocker locker(VuKovixKnownDevicesMutex());
    VuKovixKnownDevices().push_back(device);
}

// Later entries move down by one: once index 2 is removed, the old entry 3 is entry 2. Several
// removals by index should therefore run from the highest down.
void VuKovixDevice::removeKovixDevice(unsigned int index)
{
    VuMutexLocker locker(VuKovixKnownDevicesMutex());
    std::list<VuKovixDeviceStruct>& devices = VuKovixKnownDevices();
    if (index < devices.size())
        devices.erase(std::next(devices.begin(), index));
}

void VuKovixDevice::removeAllKovixDevices()
{
    VuMutexLocker locker(VuKovixKnownDevicesMutex());
    VuKovixKnownDevices().clear();
}

// Returns a copy, which does not follow later changes to the registry.
std::list<VuKovixDeviceStruct> VuKovixDevice::getKovixDeviceList()
{
    VuMutexLocker locker(VuKovixKnownDevicesMutex());
    return VuKovixKnownDevices();
}

bool VuKovixDevice::isKovixDevice(const VuDeviceDiskObject* device)
{
    if (!device || !device->data())
        return false;
    switch (device->devInterface()) {
    case VuDeviceInterfaceUSB:
        return static_cast<const VuDeviceDiskDataUSB*>(device->data())->vendorID == KOVIX_USB_VENDOR_ID;
    case VuDeviceInterfaceFireWire: {
        const auto* fw = static_cast<const VuDeviceDiskDataFireWire*>(device->data());
        // The record keeps the registry's vendor id cut to 16 bits; compare like with like.
        return fw->vendorID == static_cast<uint16_t>(KOVIX_FIREWIRE_VENDOR_ID) ||
               upperCase(fw->vendorName) == upperCase(KOVIX_VENDOR_NAME);
    }
    case VuDeviceInterfacePCI: {
        const auto* pci = static_cast<const VuDeviceDiskDataPCI*>(device->data());
        // Either id is enough: a card built around another company's controller carries the
        // maker's id only as its subsystem vendor.
        return pci->vendorID == KOVIX_PCI_VENDOR_ID || pci->subsystemVendorID == KOVIX_PCI_VENDOR_ID;
    }
    case VuDeviceInterfaceThunderbolt:
        return static_cast<const VuDeviceDiskDataThunderbolt*>(device->data())->vendorID ==
               KOVIX_THUNDERBOLT_VENDOR_ID;
    default:
        return false;
    }
}

// Takes the first match even when isKovixDevice would refuse the drive, so callers who care about
// the maker test that themselves.
bool VuKovixDevice::searchInKovixKnownDevices(const VuDeviceDiskObject* device, VuKovixDeviceStruct& out)
{
    return withModel(device, [&](const VuKovixDeviceStruct& entry) { out = entry; });
}

bool VuKovixDevice::isMultiInterfaceDevice(const VuDeviceDiskObject* device)
{
    return queryKnownModel<bool>(device, [](const VuKovixDeviceStruct& e) { return e.isMultiInterface; });
}

bool VuKovixDevice::isSupportingKovixCommandsDevice(const VuDeviceDiskObject* device)
{
    return queryKnownModel<bool>(device,
                                 [](const VuKovixDeviceStruct& e) { return e.isSupportingKovixCommands; });
}

bool VuKovixDevice::isUsingHardwareIDAsSerialDevice(const VuDeviceDiskObject* device)
{
    return queryKnownModel<bool>(device,
                                 [](const VuKovixDeviceStruct& e) { return e.isUsingHardwareIdAsSerial; });
}

bool VuKovixDevice::isForceATAforTHB(const VuDeviceDiskObject* device)
{
    return queryKnownModel<bool>(device, [](const VuKovixDeviceStruct& e) { return e.forceATAforTHB; });
}

std::string VuKovixDevice::getMarketingNameDevice(const VuDeviceDiskObject* device)
{
    return queryKnownModel<std::string>(device, [](const VuKovixDeviceStruct& e) { return e.marketingName; });
}

std::string VuKovixDevice::getMarketingModelDevice(const VuDeviceDiskObject* device)
{
    return queryKnownModel<std::string>(device,
                                        [](const VuKovixDeviceStruct& e) { return e.marketingModel; });
}

std::string VuKovixDevice::getIconPath(const VuDeviceDiskObject* device)
{
    return queryKnownModel<std::string>(device, [](const VuKovixDeviceStruct& e) { return e.iconName; });
}

std::vector<VuKovixDeviceFirmwareStruct> VuKovixDevice::getFirmwares(const VuDeviceDiskObject* device)
{
    return queryKnownModel<std::vector<VuKovixDeviceFirmwareStruct>>(
        device, [](const VuKovixDeviceStruct& e) { return e.firmwares; });
}

} // namespace Kovix
