// Per-bus identity records of a drive, chosen by its bus interface.
#pragma once

#include <cstdint>
#include <string>

namespace Kovix {

struct VuDeviceDiskDataUSB
{
    uint16_t productID = 0;
    uint16_t vendorID = 0;
    std::string productName;
    // Decimal text of the registry's USB speed value.
    std::string usbVersion;
};

struct VuDeviceDiskDataFireWire
{
    uint16_t vendorID = 0;
    uint16_t productID = 0;
    std::string productName;
    std::string vendorName;
};

struct VuDeviceDiskDataPCI
{
    uint16_t vendorID = 0;
    uint16_t deviceID = 0;
    uint16_t subsystemVendorID = 0;
    uint16_t subsystemID = 0;
};

struct VuDeviceDiskDataThunderbolt
{
    uint16_t productID = 0;
    uint16_t vendorID = 0;
    std::string productName;
    std::string vendorName;
    // The drive's PCI function behind the Thunderbolt port.
    VuDeviceDiskDataPCI pciData;
    // Registry path of the Thunderbolt switch.
    std::string switchPath;
};

} // namespace Kovix
