// The process-wide registry of the maker's known drive models, filled from the device
// catalogue at start-up and asked about discovered drives from any thread.
//
// The queries read the drive's identity record: a caller that is not the thread merging
// reports into the drive holds the drive's ReadGuard around them (the registry does not take
// it, so that a caller already holding one does not take it twice).
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace Kovix {

class VuDeviceDiskObject;

// One bridge chip of a model.
struct VuKovixDeviceFirmwareStruct
{
    std::string vendor;
    std::string name;
    // Bus interface the chip serves: 1 USB, 2 FireWire, 3 PCI, 4 Thunderbolt, 0 unknown.
    int connection = 0;
    bool isResetable = false;
};

// One known drive model; an id of 0 (or an empty idFW) means "not matched on that bus".
struct VuKovixDeviceStruct
{
    uint16_t idUSB = 0;
    // Upper case: a FireWire product name is upper-cased before it is compared.
    std::string idFW;
    uint16_t idTHB = 0;
    uint16_t idPCI = 0;
    std::string marketingName;
    std::string marketingModel;
    std::string iconName;
    bool isMultiInterface = false;
    bool isSupportingKovixCommands = false;
    bool isUsingHardwareIdAsSerial = false;
    std::vector<VuKovixDeviceFirmwareStruct> firmwares;
    bool forceATAforTHB = false;
};

class VuKovixDevice
{
public:
    VuKovixDevice() = delete;

    static void addKovixDevice(const VuKovixDeviceStruct& device);
    // An index at or past the end does nothing.
    static void removeKovixDevice(unsigned int index);
    static void removeAllKovixDevices();
    static std::list<VuKovixDeviceStruct> getKovixDeviceList();

    // The maker test, by the drive's bus.
    static bool isKovixDevice(const VuDeviceDiskObject* device);
    // The first listed model of the drive, copied into `out`; `out` untouched when none. Does not
    // apply the maker test.
    static bool searchInKovixKnownDevices(const VuDeviceDiskObject* device, VuKovixDeviceStruct& out);

    // False or empty unless the drive is the maker's and its model is listed.
    static bool isMultiInterfaceDevice(const VuDeviceDiskObject* device);
    static bool isSupportingKovixCommandsDevice(const VuDeviceDiskObject* device);
    static bool isUsingHardwareIDAsSerialDevice(const VuDeviceDiskObject* device);
    static bool isForceATAforTHB(const VuDeviceDiskObject* device);
    static std::string getMarketingNameDevice(const VuDeviceDiskObject* device);
    static std::string getMarketingModelDevice(const VuDeviceDiskObject* device);
    static std::string getIconPath(const VuDeviceDiskObject* device);
    static std::vector<VuKovixDeviceFirmwareStruct> getFirmwares(const VuDeviceDiskObject* device);
};

} // namespace Kovix
