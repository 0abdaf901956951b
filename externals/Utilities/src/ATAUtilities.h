// The ATA transport: SMART log commands to one Thunderbolt drive through the system's ATA
// SMART interface. One object serves one operation and holds the drive's pass-through lock
// for its whole life. Also the ATA task files that the SCSI transport wraps.
#pragma once

#include <IOKit/IOCFPlugIn.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/storage/ata/ATASMARTLib.h>

#include "VuObject.h"

namespace Kovix {

class VuDeviceDiskObject;

class ATAUtilities : public VuObject
{
public:
    explicit ATAUtilities(const VuDeviceDiskObject* device);
    ~ATAUtilities() override;
    ATAUtilities(const ATAUtilities&) = delete;
    ATAUtilities& operator=(const ATAUtilities&) = delete;

    // 0 on success, 1 on a failure or without a SMART interface. The system interface sets the
    // registers itself, so the register word is not used.
    int do_ATA_WriteSmartLog_cmd(unsigned long registerWord, unsigned char* buffer, unsigned long length);
    int do_ATA_ReadSmartLog_cmd(unsigned long registerWord, unsigned char* buffer, unsigned long length);
    int do_ATA_WriteReadSmartLog_cmd(unsigned long registerWord, unsigned char* request,
                                     unsigned long requestLength, unsigned char* reply,
                                     unsigned long replyLength);
    int do_ATA_Identify_buff(unsigned long unused, unsigned char* buffer, unsigned long length);

    // 8-byte task files: features, count, LBA low, mid, high, device, command, 0.
    static void fill_ATA_WriteSmartLog_buff(unsigned long registerWord, unsigned char* taskFile);
    static void fill_ATA_ReadSmartLog_buff(unsigned long registerWord, unsigned char* taskFile);
    static void fill_ATA_Identify_buff(unsigned long unused, unsigned char* taskFile);

    // Raw ATA commands have no path here.
    unsigned char* get_ATA_WriteSmartLog_buff(unsigned long, unsigned char*, unsigned long)
    {
        return nullptr;
    }
    unsigned char* get_ATA_ReadSmartLog_buff(unsigned long, unsigned char*, unsigned long) { return nullptr; }
    unsigned char* get_ATA_Identify_buff(unsigned long, unsigned char*, unsigned long) { return nullptr; }
    int sendATACommand(unsigned char*) { return 1; }

private:
    const VuDeviceDiskObject* _device;
    io_service_t _service;
    IOATASMARTInterface** _smartInterface;
    IOCFPlugInInterface** _plugInInterface;
    bool _locked;
};

} // namespace Kovix
