/*
 * Carries SCSI commands from a driver to the device behind its nub. A driver gets a task, fills in
 * the command block, direction, count and buffer, and sends it. SendCommand marks the task as in
 * flight and passes it to the nub, whose executeTask calls the device and stores status, sense
 * data and byte count in the task. The driver then reads the results from the task, and resets it
 * before reuse or releases it. Setters refuse a task in flight, and commands fail as not present
 * once the driver has stopped or the nub has no device.
 */
#include <IOKit/scsi/IOSCSIPeripheralDeviceType00.h>
#include <cstring>
#include <vector>

OSDefineMetaClassAndStructors(SCSITask, OSObject)

bool SCSITask::resetForNewTask()
{
    // A running command still reads the command block and buffer, so they must not be cleared
    // under it.
    if (inFlight)
        return false;
    std::memset(cdb, 0, sizeof cdb);
    cdbLength = 0;
    dataDirection = kSCSIDataTransfer_NoDataTransfer;
    requestedTransferCount = 0;
    realizedTransferCount = 0;
    // Gives back the reference that SetDataBuffer took.
    if (dataBuffer)
        dataBuffer->release();
    dataBuffer = nullptr;
    timeoutMs = 0;
    serviceResponse = kSCSIServiceResponse_Request_In_Process;
    taskStatus = kSCSITaskStatus_No_Status;
    std::memset(sense, 0, sizeof sense);
    senseLength = 0;
    return true;
}

void SCSITask::free()
{
    // A task released without a reset still holds its buffer, so the reference is dropped here.
    if (dataBuffer)
        dataBuffer->release();
    dataBuffer = nullptr;
    OSObject::free();
}

OSDefineMetaClassAndStructors(IOSCSIPeripheralDeviceNub, IOService)

static const UInt32 kDefaultTaskTimeoutMs = 30000;

// Stores a borrowed pointer. The caller keeps the device alive until it sets null, after which
// tasks fail as not present.
void IOSCSIPeripheralDeviceNub::setDevice(KovixKernel::SCSIDevice* device)
{
    device_ = device;
}

KovixKernel::SCSIDevice* IOSCSIPeripheralDeviceNub::device() const
{
    return device_;
}

// Runs the task to its end before returning. The result is returned and also kept in
// serviceResponse, while taskStatus gives the detail.
SCSIServiceResponse IOSCSIPeripheralDeviceNub::executeTask(SCSITask* task)
{
    // Read once, so the check and the later call use the same pointer.
    KovixKernel::SCSIDevice* target = device_;
    if (!target || isInactive()) {
        task->taskStatus = kSCSITaskStatus_DeviceNotPresent;
        return task->serviceResponse = kSCSIServiceResponse_SERVICE_DELIVERY_OR_TARGET_FAILURE;
    }
    // A direction that is neither of the two below counts as no transfer, and the device is then
    // given an empty buffer.
    KovixKernel::DataDirection direction = KovixKernel::DataDirection::None;
    if (task->dataDirection == kSCSIDataTransfer_FromInitiatorToTarget)
        direction = KovixKernel::DataDirection::ToDevice;
    else if (task->dataDirection == kSCSIDataTransfer_FromTargetToInitiator)
        direction = KovixKernel::DataDirection::FromDevice;

    // The transfer goes through a bounce buffer, as a DMA engine would see the client's pages.
    std::vector<UInt8> data;
    if (direction != KovixKernel::DataDirection::None) {
        // Checked before the device sees the command: a 512-byte buffer with 1024 bytes requested
        // fails here and nothing is sent.
        if (!task->dataBuffer || task->dataBuffer->getLength() < task->requestedTransferCount) {
            task->taskStatus = kSCSITaskStatus_DeliveryFailure;
            return task->serviceResponse = kSCSIServiceResponse_SERVICE_DELIVERY_OR_TARGET_FAILURE;
        }
        // Sized by the requested count, not by the client's buffer, so the device is offered
        // exactly that many bytes.
        data.resize(task->requestedTransferCount);
        if (direction == KovixKernel::DataDirection::ToDevice)
            task->dataBuffer->readBytes(0, data.data(), data.size());
    }

    // Keeps the task's own value, so a task without a time-out records 0 and not the default.
    lastTimeoutMs_ = task->timeoutMs;
    // A task without a time-out of its own gets the family's default, so nothing waits forever.
    UInt32 timeoutMs = task->timeoutMs ? task->timeoutMs : kDefaultTaskTimeoutMs;
    KovixKernel::SCSIOutcome outcome =
        target->execute(task->cdb, task->cdbLength, direction, data.data(), data.size(), timeoutMs);
    // The command got no answer. Byte count and sense data are left as they were, so they say
    // nothing about this attempt.
    if (!outcome.delivered) {
        task->taskStatus =
            outcome.timedOut ? kSCSITaskStatus_TaskTimeoutOccurred : kSCSITaskStatus_DeviceNotResponding;
        return task->serviceResponse = kSCSIServiceResponse_SERVICE_DELIVERY_OR_TARGET_FAILURE;
    }
    // A delivered command counts as complete even if the device reports an error, so callers must
    // check taskStatus as well as the response.
    task->taskStatus = outcome.taskStatus;
    // Never more than was requested: with 512 requested, a device report of 600 becomes 512 and
    // one of 100 stays 100.
    task->realizedTransferCount = outcome.transferred < data.size() ? outcome.transferred : data.size();
    // Copies just the bytes the device supplied, so the rest of the client's buffer keeps its
    // content.
    if (direction == KovixKernel::DataDirection::FromDevice && task->realizedTransferCount)
        task->dataBuffer->writeBytes(0, data.data(), task->realizedTransferCount);
    // Cut to the task's sense array, so the copy below stays inside it.
    task->senseLength = static_cast<UInt8>(outcome.senseLength < sizeof task->sense ? outcome.senseLength
                                                                                    : sizeof task->sense);
    std::memcpy(task->sense, outcome.sense, task->senseLength);
    return task->serviceResponse = kSCSIServiceResponse_TASK_COMPLETE;
}

OSDefineMetaClassAndStructors(IOSCSIPeripheralDeviceType00, IOService)

bool IOSCSIPeripheralDeviceType00::init(OSDictionary* dictionary)
{
    return IOService::init(dictionary);
}

void IOSCSIPeripheralDeviceType00::free()
{
    IOService::free();
}

IOService* IOSCSIPeripheralDeviceType00::probe(IOService* provider, SInt32* score)
{
    return IOService::probe(provider, score);
}

// Refuses a provider of another class before the base class starts. nub_ is set after the base
// start succeeds, so a failed start leaves no nub to send to.
bool IOSCSIPeripheralDeviceType00::start(IOService* provider)
{
    IOSCSIPeripheralDeviceNub* nub = OSDynamicCast(IOSCSIPeripheralDeviceNub, provider);
    if (!nub || !IOService::start(provider))
        return false;
    nub_ = nub;
    // Removable media: the family polls for media changes once the driver runs.
    EnablePolling();
    return true;
}

void IOSCSIPeripheralDeviceType00::stop(IOService* provider)
{
    // The reverse of start. With nub_ cleared, SendCommand reports the device as not present,
    // GetSCSITask returns null and opens are refused.
    DisablePolling();
    nub_ = nullptr;
    IOService::stop(provider);
}

void IOSCSIPeripheralDeviceType00::EnablePolling()
{
    // Records the state in a flag; this call itself sends no command.
    polling_ = true;
}

void IOSCSIPeripheralDeviceType00::DisablePolling()
{
    polling_ = false;
}

bool IOSCSIPeripheralDeviceType00::handleOpen(IOService* forClient, IOOptionBits options, void* arg)
{
    IOSCSIPeripheralDeviceNub* nub = nub_;
    // A device can turn the open away before the base class looks at who holds the service. A nub
    // without a device does not block it.
    if (!nub || (nub->device() && !nub->device()->acceptsOpen()))
        return false;
    return IOService::handleOpen(forClient, options, arg);
}

// Gives null for a null request or an object of another class, which the callers turn into their
// failure value.
static SCSITask* taskFrom(SCSITaskIdentifier request)
{
    return OSDynamicCast(SCSITask, request);
}

// A task may be set up only while it is not in flight.
static SCSITask* idleTask(SCSITaskIdentifier request)
{
    SCSITask* task = taskFrom(request);
    return task && !task->inFlight ? task : nullptr;
}

// The caller owns the one reference and gives it back through ReleaseSCSITask.
SCSITaskIdentifier IOSCSIPeripheralDeviceType00::GetSCSITask()
{
    if (!nub_)
        return nullptr;
    return new SCSITask;
}

void IOSCSIPeripheralDeviceType00::ReleaseSCSITask(SCSITaskIdentifier request)
{
    if (request)
        request->release();
}

bool IOSCSIPeripheralDeviceType00::ResetForNewTask(SCSITaskIdentifier request)
{
    SCSITask* task = taskFrom(request);
    return task && task->resetForNewTask();
}

static bool setCDB(SCSITaskIdentifier request, const UInt8* bytes, UInt8 length)
{
    SCSITask* task = idleTask(request);
    if (!task)
        return false;
    // The whole block is cleared first, so a 6-byte command set after a 16-byte one leaves zeros,
    // not old values, in bytes 6 to 15.
    std::memset(task->cdb, 0, sizeof task->cdb);
    std::memcpy(task->cdb, bytes, length);
    task->cdbLength = length;
    return true;
}

bool IOSCSIPeripheralDeviceType00::SetCommandDescriptorBlock(SCSITaskIdentifier request, UInt8 b0, UInt8 b1,
                                                             UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5)
{
    // The overload chosen fixes the command length: here sizeof gives 6, and the others give 10,
    // 12 and 16.
    const UInt8 bytes[] = {b0, b1, b2, b3, b4, b5};
    return setCDB(request, bytes, sizeof bytes);
}

bool IOSCSIPeripheralDeviceType00::SetCommandDescriptorBlock(SCSITaskIdentifier request, UInt8 b0, UInt8 b1,
                                                             UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5, UInt8 b6,
                                                             UInt8 b7, UInt8 b8, UInt8 b9)
{
    const UInt8 bytes[] = {b0, b1, b2, b3, b4, b5, b6, b7, b8, b9};
    return setCDB(request, bytes, sizeof bytes);
}

bool IOSCSIPeripheralDeviceType00::SetCommandDescriptorBlock(SCSITaskIdentifier request, UInt8 b0, UInt8 b1,
                                                             UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5, UInt8 b6,
                                                             UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10,
                                                             UInt8 b11)
{
    const UInt8 bytes[] = {b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11};
    return setCDB(request, bytes, sizeof bytes);
}

bool IOSCSIPeripheralDeviceType00::SetCommandDescriptorBlock(SCSITaskIdentifier request, UInt8 b0, UInt8 b1,
                                                             UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5, UInt8 b6,
                                                             UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10,
                                                             UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14,
                                                             UInt8 b15)
{
    const UInt8 bytes[] = {b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
    return setCDB(request, bytes, sizeof bytes);
}

bool IOSCSIPeripheralDeviceType00::SetDataTransferDirection(SCSITaskIdentifier request, UInt8 direction)
{
    SCSITask* task = idleTask(request);
    // The bound works because the direction is unsigned and
    // kSCSIDataTransfer_FromTargetToInitiator is the highest value accepted.
    if (!task || direction > kSCSIDataTransfer_FromTargetToInitiator)
        return false;
    task->dataDirection = direction;
    return true;
}

bool IOSCSIPeripheralDeviceType00::SetRequestedDataTransferCount(SCSITaskIdentifier request, UInt64 count)
{
    SCSITask* task = idleTask(request);
    if (!task)
        return false;
    // Not compared with the buffer here. executeTask does that, so count and buffer can be set in
    // either order.
    task->requestedTransferCount = count;
    return true;
}

bool IOSCSIPeripheralDeviceType00::SetDataBuffer(SCSITaskIdentifier request, IOMemoryDescriptor* buffer)
{
    SCSITask* task = idleTask(request);
    if (!task)
        return false;
    // Retained before the old one is released, so setting the same buffer again cannot free it in
    // between. Null just clears the buffer.
    if (buffer)
        buffer->retain();
    if (task->dataBuffer)
        task->dataBuffer->release();
    task->dataBuffer = buffer;
    return true;
}

bool IOSCSIPeripheralDeviceType00::SetTimeoutDuration(SCSITaskIdentifier request, UInt32 timeoutMs)
{
    SCSITask* task = idleTask(request);
    if (!task)
        return false;
    // Zero means no time-out of its own, and executeTask then uses 30000 ms.
    task->timeoutMs = timeoutMs;
    return true;
}

SCSIServiceResponse IOSCSIPeripheralDeviceType00::SendCommand(SCSITaskIdentifier request, UInt32 timeoutMs)
{
    SCSITask* task = taskFrom(request);
    IOSCSIPeripheralDeviceNub* nub = nub_;
    // Rejected without touching the task, since a task in flight belongs to the command that is
    // running.
    if (!task || task->inFlight)
        return kSCSIServiceResponse_FUNCTION_REJECTED;
    if (!nub) {
        task->taskStatus = kSCSITaskStatus_DeviceNotPresent;
        return task->serviceResponse = kSCSIServiceResponse_SERVICE_DELIVERY_OR_TARGET_FAILURE;
    }
    // A value given here replaces the task's and stays until changed or reset. With 5000 set
    // before, passing 0 keeps 5000 and passing 2000 leaves 2000.
    if (timeoutMs)
        task->timeoutMs = timeoutMs;
    // Set for the length of the blocking call. Meanwhile the setters and ResetForNewTask return
    // false for this task.
    task->inFlight = true;
    SCSIServiceResponse response = nub->executeTask(task);
    task->inFlight = false;
    return response;
}

SCSITaskStatus IOSCSIPeripheralDeviceType00::GetTaskStatus(SCSITaskIdentifier request)
{
    SCSITask* task = taskFrom(request);
    // An invalid request gives the same answer as a task that has just been reset.
    return task ? static_cast<SCSITaskStatus>(task->taskStatus) : kSCSITaskStatus_No_Status;
}

UInt64 IOSCSIPeripheralDeviceType00::GetRealizedDataTransferCount(SCSITaskIdentifier request)
{
    SCSITask* task = taskFrom(request);
    return task ? task->realizedTransferCount : 0;
}

bool IOSCSIPeripheralDeviceType00::GetAutoSenseData(SCSITaskIdentifier request, SCSI_Sense_Data* senseData,
                                                    UInt8 senseDataSize)
{
    SCSITask* task = taskFrom(request);
    // Without sense data the caller's buffer is left untouched.
    if (!task || !senseData || task->senseLength == 0)
        return false;
    // Cleared first, so a buffer larger than the sense data ends in zeros: 18 bytes of sense in a
    // 32-byte buffer leave 14 zero bytes.
    std::memset(senseData, 0, senseDataSize);
    std::memcpy(senseData, task->sense,
                senseDataSize < task->senseLength ? senseDataSize : task->senseLength);
    return true;
}
