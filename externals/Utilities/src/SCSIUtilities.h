// The SCSI transport: commands to one USB or FireWire drive through the pass-through driver's
// user client. One object serves one operation on the drive and holds the drive's pass-through
// lock for its whole life.
#pragma once

#include <IOKit/IOKitLib.h>
#include <string>

#include "VuObject.h"

namespace Kovix {

class VuDeviceDiskObject;

class SCSIUtilities : public VuObject
{
public:
    explicit SCSIUtilities(const VuDeviceDiskObject* device);
    ~SCSIUtilities() override;
    SCSIUtilities(const SCSIUtilities&) = delete;
    SCSIUtilities& operator=(const SCSIUtilities&) = delete;

    // Only the constructor reads the driver class name.
    void defineSCSIDriver(const std::string& driverClassName);

    // A new 32-byte request record over the buffer; sendSCSICommand sends and frees it.
    unsigned char* get_OS_SCSI_buff(unsigned char* cdb, unsigned long cdbLength, unsigned char* buffer,
                                    unsigned long length, bool read);
    // 0 when the driver ran the command, 1 otherwise (also without a connection or a record).
    int sendSCSICommand(unsigned char* srb);
    // The SCSI status of the last command the driver ran (0 GOOD, 2 CHECK CONDITION), 0xFF
    // when none ran. sendSCSICommand does not look at it; callers without a reply to check do.
    uint8_t lastTaskStatus() const { return _lastTaskStatus; }
    // sendSCSICommand, and 1 also when the drive did not answer GOOD: a refused command has
    // moved no data.
    int sendGoodSCSICommand(unsigned char* srb);

    // ATA PASS-THROUGH(12) request records for SMART WRITE LOG, SMART READ LOG and IDENTIFY.
    unsigned char* get_SCSI_ATA_WriteSmartLog_buff(unsigned long registerWord, unsigned char* buffer,
                                                   unsigned long length);
    unsigned char* get_SCSI_ATA_ReadSmartLog_buff(unsigned long registerWord, unsigned char* buffer,
                                                  unsigned long length);
    unsigned char* get_SCSI_ATA_Identify_buff(unsigned long unused, unsigned char* buffer,
                                              unsigned long length);
    // The same for a caller's 8-byte ATA task file.
    unsigned char* get_SCSI_ATA_Generic_buff(unsigned char* taskFile, bool read, unsigned char* buffer,
                                             unsigned long length);

    // SMART WRITE LOG of the request, then SMART READ LOG into the reply: 0, or 1 when either
    // step fails or the drive does not answer it GOOD.
    int do_SCSI_ATA_WriteReadSmartLog_cmd(unsigned long registerWord, unsigned char* request,
                                          unsigned long requestLength, unsigned char* reply,
                                          unsigned long replyLength);

    // READ(10), or READ(16) when the address or the count needs it; null when count blocks do
    // not fit the buffer.
    unsigned char* get_SCSI_READ(unsigned char* buffer, unsigned long bufferLength, unsigned long long lba,
                                 unsigned long count, unsigned long blockSize, bool fua);

private:
    io_connect_t openConnection(bool usb, uint16_t productID, const std::string& entryPath) const;

    const VuDeviceDiskObject* _device;
    uint8_t _timeout;
    std::string _driverClassName;
    io_connect_t _connection;
    bool _locked;
    uint8_t _lastTaskStatus;
};

// One acquire of the opcodes 0x00 and `opcode` on a connection; the driver's answer.
kern_return_t TestAcquire(unsigned int connection, unsigned char opcode);

} // namespace Kovix
