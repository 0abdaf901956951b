// The ASMedia 1051, 1051E, 1053 and 1153 bridge chips: vendor SCSI command blocks through the
// drive's SCSI transport, so only USB and FireWire drives answer. Each command builds its own
// transport and so holds the drive's pass-through lock only for itself.
#pragma once

#include "VuFirmwareChip.h"

namespace Kovix {

class VuFirmwareChipAsmedia : public VuFirmwareChip
{
public:
    static const unsigned int ConfigurationSize = 128;
    // Built by generateFirmwareImage in the current folder, removed by updateFirmware.
    static const char TempBinData[];

    VuFirmwareChipAsmedia();

    // Six version bytes as "B0B1B2.B3.B4.B5" in upper-case hex; empty when the read fails.
    std::string firmwareVersion(VuDeviceDiskObject* device) override;
    // Unmounts the drive's disks, then rewrites the configuration unchanged and writes the
    // image of the firmware file. The chip is not reset.
    bool updateFirmware(VuDeviceDiskObject* device, const std::string& firmwareFileName) override;
    // Resets the chip; the first 6 configuration bytes it answers land in the configuration block.
    bool resetChip(VuDeviceDiskObject* device) override;
    ~VuFirmwareChipAsmedia() override = default;
    // The image byte that tells the chips apart.
    virtual unsigned char getFirmwareSignature() = 0;

    // TempBinData: the firmware file's length (16 bits, little-endian), its bytes, the signature
    // and the sum of its bytes modulo 256.
    bool generateFirmwareImage(std::string firmwareFileName);
    // The 128 configuration bytes into the configuration block.
    bool getConfiguration(VuDeviceDiskObject* device);

    bool readConfigInEEPROM(unsigned char length, unsigned char* data, VuDeviceDiskObject* device);
    bool writeConfigurationInEEPROM(unsigned char length, unsigned char* data, VuDeviceDiskObject* device);
    bool writeFirmwareInEEPROM(unsigned long length, unsigned char* data, VuDeviceDiskObject* device);

private:
    unsigned char _configuration[ConfigurationSize];
};

} // namespace Kovix
