// A bridge chip whose firmware can be read and rewritten through commands sent to the drive.
// A chip is named by its vendor followed by its name, as the known-model registry keeps it
// ("Asmedia1053").
#pragma once

#include <string>

namespace Kovix {

class VuDeviceDiskObject;

class VuFirmwareChip
{
public:
    VuFirmwareChip() = default;
    VuFirmwareChip(const VuFirmwareChip&) = delete;
    VuFirmwareChip& operator=(const VuFirmwareChip&) = delete;

    // Empty when the chip does not answer.
    virtual std::string firmwareVersion(VuDeviceDiskObject* device) = 0;
    virtual bool updateFirmware(VuDeviceDiskObject* device, const std::string& firmwareFileName) = 0;
    virtual bool resetChip(VuDeviceDiskObject* device) = 0;
    virtual std::string firmwareChipName() = 0;
    virtual ~VuFirmwareChip() = default;
};

} // namespace Kovix
