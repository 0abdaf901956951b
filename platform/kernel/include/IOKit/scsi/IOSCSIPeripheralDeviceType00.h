// The block-device driver for SCSI peripherals of type 0 (direct access): SCSI tasks to its
// nub and the media polling that the SCSI family switches.
#pragma once

#include <IOKit/IOService.h>
#include <IOKit/scsi/IOSCSIPeripheralDeviceNub.h>
#include <IOKit/scsi/SCSITask.h>

class IOSCSIPeripheralDeviceType00 : public IOService
{
    OSDeclareDefaultStructors(IOSCSIPeripheralDeviceType00)

public:
    bool init(OSDictionary* dictionary = nullptr) override;
    void free() override;
    IOService* probe(IOService* provider, SInt32* score) override;
    // Needs a SCSI peripheral nub; the family then asks for media polling.
    bool start(IOService* provider) override;
    void stop(IOService* provider) override;

    // The family's requests for media polling.
    virtual void EnablePolling();
    virtual void DisablePolling();
    // Whether the driver polls the media now.
    bool mediaPollingActive() const { return polling_; }

protected:
    bool handleOpen(IOService* forClient, IOOptionBits options, void* arg) override;

    SCSITaskIdentifier GetSCSITask();
    void ReleaseSCSITask(SCSITaskIdentifier request);
    bool ResetForNewTask(SCSITaskIdentifier request);
    bool SetCommandDescriptorBlock(SCSITaskIdentifier request, UInt8 byte0, UInt8 byte1, UInt8 byte2,
                                   UInt8 byte3, UInt8 byte4, UInt8 byte5);
    bool SetCommandDescriptorBlock(SCSITaskIdentifier request, UInt8 byte0, UInt8 byte1, UInt8 byte2,
                                   UInt8 byte3, UInt8 byte4, UInt8 byte5, UInt8 byte6, UInt8 byte7,
                                   UInt8 byte8, UInt8 byte9);
    bool SetCommandDescriptorBlock(SCSITaskIdentifier request, UInt8 byte0, UInt8 byte1, UInt8 byte2,
                                   UInt8 byte3, UInt8 byte4, UInt8 byte5, UInt8 byte6, UInt8 byte7,
                                   UInt8 byte8, UInt8 byte9, UInt8 byte10, UInt8 byte11);
    bool SetCommandDescriptorBlock(SCSITaskIdentifier request, UInt8 byte0, UInt8 byte1, UInt8 byte2,
                                   UInt8 byte3, UInt8 byte4, UInt8 byte5, UInt8 byte6, UInt8 byte7,
                                   UInt8 byte8, UInt8 byte9, UInt8 byte10, UInt8 byte11, UInt8 byte12,
                                   UInt8 byte13, UInt8 byte14, UInt8 byte15);
    bool SetDataTransferDirection(SCSITaskIdentifier request, UInt8 direction);
    bool SetRequestedDataTransferCount(SCSITaskIdentifier request, UInt64 count);
    bool SetDataBuffer(SCSITaskIdentifier request, IOMemoryDescriptor* buffer);
    bool SetTimeoutDuration(SCSITaskIdentifier request, UInt32 timeoutMs);
    // Runs the task to its end, waiting at most `timeoutMs` (0: the task's own time-out).
    SCSIServiceResponse SendCommand(SCSITaskIdentifier request, UInt32 timeoutMs);
    SCSITaskStatus GetTaskStatus(SCSITaskIdentifier request);
    UInt64 GetRealizedDataTransferCount(SCSITaskIdentifier request);
    bool GetAutoSenseData(SCSITaskIdentifier request, SCSI_Sense_Data* senseData, UInt8 senseDataSize);

private:
    std::atomic<IOSCSIPeripheralDeviceNub*> nub_{nullptr};
    std::atomic<bool> polling_{false};
};
