// One SCSI command as the SCSI family carries it.
#pragma once

#include <IOKit/IOMemoryDescriptor.h>

typedef OSObject* SCSITaskIdentifier;

enum SCSIServiceResponse
{
    kSCSIServiceResponse_Request_In_Process = 0,
    kSCSIServiceResponse_SERVICE_DELIVERY_OR_TARGET_FAILURE = 1,
    kSCSIServiceResponse_TASK_COMPLETE = 2,
    kSCSIServiceResponse_LINK_COMMAND_COMPLETE = 3,
    kSCSIServiceResponse_FUNCTION_COMPLETE = 4,
    kSCSIServiceResponse_FUNCTION_REJECTED = 5,
};

// A completed task carries a SCSI status; a failed delivery one of the values from 1 to 5.
enum SCSITaskStatus
{
    kSCSITaskStatus_GOOD = 0x00,
    kSCSITaskStatus_CHECK_CONDITION = 0x02,
    kSCSITaskStatus_BUSY = 0x08,
    kSCSITaskStatus_TaskTimeoutOccurred = 0x01,
    kSCSITaskStatus_ProtocolTimeoutOccurred = 0x02,
    kSCSITaskStatus_DeviceNotResponding = 0x03,
    kSCSITaskStatus_DeviceNotPresent = 0x04,
    kSCSITaskStatus_DeliveryFailure = 0x05,
    kSCSITaskStatus_No_Status = 0xFF,
};

enum
{
    kSCSIDataTransfer_NoDataTransfer = 0x00,
    kSCSIDataTransfer_FromInitiatorToTarget = 0x01,
    kSCSIDataTransfer_FromTargetToInitiator = 0x02,
};

// Fixed-format sense data; a task keeps up to kSCSITaskSenseCapacity bytes of it.
struct SCSI_Sense_Data
{
    UInt8 VALID_RESPONSE_CODE;
    UInt8 SEGMENT_NUMBER;
    UInt8 SENSE_KEY;
    UInt8 INFORMATION_1;
    UInt8 INFORMATION_2;
    UInt8 INFORMATION_3;
    UInt8 INFORMATION_4;
    UInt8 ADDITIONAL_SENSE_LENGTH;
    UInt8 COMMAND_SPECIFIC_INFORMATION_1;
    UInt8 COMMAND_SPECIFIC_INFORMATION_2;
    UInt8 COMMAND_SPECIFIC_INFORMATION_3;
    UInt8 COMMAND_SPECIFIC_INFORMATION_4;
    UInt8 ADDITIONAL_SENSE_CODE;
    UInt8 ADDITIONAL_SENSE_CODE_QUALIFIER;
    UInt8 FIELD_REPLACEABLE_UNIT_CODE;
    UInt8 SKSV_SENSE_KEY_SPECIFIC_MSB;
    UInt8 SENSE_KEY_SPECIFIC_MID;
    UInt8 SENSE_KEY_SPECIFIC_LSB;
};

static const unsigned kSCSITaskSenseCapacity = 252;

class SCSITask : public OSObject
{
    OSDeclareDefaultStructors(SCSITask)

public:
    // Back to a blank task: no command, no data, no status. False while the task is in flight.
    bool resetForNewTask();

    UInt8 cdb[16] = {};
    UInt8 cdbLength = 0;
    UInt8 dataDirection = kSCSIDataTransfer_NoDataTransfer;
    UInt64 requestedTransferCount = 0;
    UInt64 realizedTransferCount = 0;
    IOMemoryDescriptor* dataBuffer = nullptr; // retained while set
    UInt32 timeoutMs = 0;
    bool inFlight = false;
    SCSIServiceResponse serviceResponse = kSCSIServiceResponse_Request_In_Process;
    UInt8 taskStatus = kSCSITaskStatus_No_Status;
    UInt8 sense[kSCSITaskSenseCapacity] = {};
    UInt8 senseLength = 0;

protected:
    void free() override;
};
