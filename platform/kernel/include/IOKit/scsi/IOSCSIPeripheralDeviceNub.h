// The SCSI peripheral a block driver attaches to: it carries the SCSI tasks to the device.
#pragma once

#include <IOKit/IOService.h>
#include <IOKit/scsi/SCSITask.h>
#include <KovixKernel/SCSIDevice.h>

class IOSCSIPeripheralDeviceNub : public IOService
{
    OSDeclareDefaultStructors(IOSCSIPeripheralDeviceNub)

public:
    // The device behind the nub; not owned, and it must outlive the nub's use of it.
    void setDevice(KovixKernel::SCSIDevice* device);
    KovixKernel::SCSIDevice* device() const;

    // Runs the task on the device and fills its response, status, sense data and count.
    SCSIServiceResponse executeTask(SCSITask* task);
    // The time-out the last task carried to the device, in milliseconds, as a bus analyser sees it.
    UInt32 lastTaskTimeout() const { return lastTimeoutMs_; }

private:
    std::atomic<KovixKernel::SCSIDevice*> device_{nullptr};
    std::atomic<UInt32> lastTimeoutMs_{0};
};
