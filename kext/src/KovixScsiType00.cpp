/*
 * Drives Kovix disks in the kernel and runs single SCSI commands for a client process. Matching
 * happens in probe, which tells accepted drives from others by the score alone; start then
 * publishes the service. A command passes through ExecuteSRB, which obtains a task, has the
 * command block and the client's buffer attached, sends it and turns the response into an IOReturn
 * and a status record. Apart from that, two flags track whether polling is wanted and whether it
 * is suspended, so that suspending it does not lose the wish.
 */
#include "KovixScsiType00.h"

#include <IOKit/IOLib.h>
#include <cstring>

#define super IOSCSIPeripheralDeviceType00
OSDefineMetaClassAndStructors(KovixScsiType00, IOSCSIPeripheralDeviceType00)

static const SInt32 kKovixProbeScore = 25000;
// Comes to 60000 ms; a longer time-out in a request is cut to this.
static const UInt32 kKovixMaxTimeoutMs = kKovixMaxTimeoutSeconds * 1000;

// The fields are set before super::init, so that free() finds a null pointer even if
// initialisation fails.
bool KovixScsiType00::init(OSDictionary* dictionary)
{
    reserved = nullptr;
    pollingEnabled = false;
    pollingInvalidated = false;
    return super::init(dictionary);
}

// IOFree has to be told the size of the block, so it must match the allocation. super::free comes
// last because the object is gone after it.
void KovixScsiType00::free()
{
    if (reserved) {
        IOFree(reserved, sizeof(ExpansionData));
        reserved = nullptr;
    }
    super::free();
}

static bool isAcceptedUSBProduct(UInt16 productID)
{
    for (unsigned i = 0; i < KovixHardware::kAcceptedUSBProductCount; ++i) {
        if (KovixHardware::kAcceptedUSBProductIDs[i] == productID)
            return true;
    }
    return false;
}

static bool isFireWireModel(const OSString* name)
{
    for (unsigned i = 0; i < KovixHardware::kFireWireModelCount; ++i) {
        if (name->isEqualTo(KovixHardware::kFireWireModelNames[i]))
            return true;
    }
    return false;
}

// Returns whatever the superclass returned, and expresses the decision in the score: 25000 for an
// accepted drive, 0 for all else, replacing the superclass's value. A caller may pass no score,
// hence the checks for null.
IOService* KovixScsiType00::probe(IOService* provider, SInt32* score)
{
    IOService* result = super::probe(provider, score);
    if (score)
        *score = 0;
    if (!provider)
        return result;

    // Inquiry strings, read for the record; they decide nothing.
    (void)OSDynamicCast(OSString, provider->getProperty("Vendor Identification"));
    (void)OSDynamicCast(OSString, provider->getProperty("Product Identification"));
    (void)OSDynamicCast(OSString, provider->getProperty("Product Revision Level"));

    // The bus device that carries the ids is an ancestor of the nub.
    OSNumber* usbVendor = nullptr;
    OSNumber* usbProduct = nullptr;
    OSNumber* fwVendor = nullptr;
    OSString* fwName = nullptr;
    // Climbs from the provider itself to the first entry with a USB or FireWire vendor id. All
    // four values are read anew at each step, so vendor and product come from the same entry. If
    // the root is passed without a find they are all null and the score stays 0.
    for (IORegistryEntry* entry = provider; entry; entry = entry->getParentEntry(gIOServicePlane)) {
        usbVendor = OSDynamicCast(OSNumber, entry->getProperty("idVendor"));
        usbProduct = OSDynamicCast(OSNumber, entry->getProperty("idProduct"));
        fwVendor = OSDynamicCast(OSNumber, entry->getProperty("Vendor_ID"));
        fwName = OSDynamicCast(OSString, entry->getProperty("FireWire Product Name"));
        if (usbVendor || fwVendor)
            break;
    }

    // Both values of a pair are required: a vendor id without a product id or name leaves the
    // score at 0. USB ids are compared as 16 bits, the FireWire vendor id as 32.
    if (usbVendor && usbProduct) {
        if (usbVendor->unsigned16BitValue() == KOVIX_USB_VENDOR_ID &&
            isAcceptedUSBProduct(usbProduct->unsigned16BitValue()) && score)
            *score = kKovixProbeScore;
    } else if (fwVendor && fwName) {
        if (fwVendor->unsigned32BitValue() == KOVIX_FIREWIRE_VENDOR_ID && isFireWireModel(fwName) && score)
            *score = kKovixProbeScore;
    }
    return result;
}

bool KovixScsiType00::start(IOService* provider)
{
    if (!super::start(provider))
        return false;
    // Published with the service, so that user space can tell which module serves the drive.
    setProperty("CFBundleVersion", KOVIX_KEXT_MODULE_VERSION);
    // Comes after setProperty because registering makes the service visible to clients, who may
    // read the property right away.
    registerService();
    return true;
}

void KovixScsiType00::stop(IOService* provider)
{
    super::stop(provider);
}

// Notes the wish in any case, but passes it on only while polling is not suspended.
// ValidatePolling catches up on it later.
void KovixScsiType00::EnablePolling()
{
    pollingEnabled = true;
    if (!pollingInvalidated)
        super::EnablePolling();
}

void KovixScsiType00::DisablePolling()
{
    pollingEnabled = false;
    if (!pollingInvalidated)
        super::DisablePolling();
}

// Suspends polling for a client. It calls the superclass directly, since this class's own
// DisablePolling would clear pollingEnabled and ValidatePolling could not tell that polling has to
// resume.
void KovixScsiType00::InvalidatePolling()
{
    pollingInvalidated = true;
    if (pollingEnabled)
        super::DisablePolling();
}

// Resumes polling only if it is still wanted. After enable, invalidate, disable and validate it
// stays off, because the disable in between was noted.
void KovixScsiType00::ValidatePolling()
{
    pollingInvalidated = false;
    if (pollingEnabled)
        super::EnablePolling();
}

// Success means that the command completed, not that the drive accepted it: a CHECK CONDITION also
// returns kIOReturnSuccess, and the caller has to look at taskStatus. On other results the status
// record is left untouched. Each step runs only if the ones before it succeeded, and all paths
// with a task meet at the cleanup.
IOReturn KovixScsiType00::ExecuteSRB(task* clientTask, _kovixSRB* srb, _kovixSRBStatus* status)
{
    SCSITaskIdentifier request = GetSCSITask();
    if (!request)
        return kIOReturnNoMemory;

    IOMemoryDescriptor* descriptor = nullptr;
    IOReturn result = kIOReturnSuccess;
    if (!ResetForNewTask(request))
        result = kIOReturnIOError;
    if (result == kIOReturnSuccess)
        result = SetScsiCDB(clientTask, request, srb);
    if (result == kIOReturnSuccess)
        result = SetScsiBuffer(clientTask, request, srb, &descriptor);
    if (result == kIOReturnSuccess) {
        // Widened before multiplying, as the field has only 8 bits. A value of 75 gives 75000 ms
        // and is cut to 60000.
        UInt32 timeoutMs = UInt32(srb->timeoutSeconds) * 1000;
        if (timeoutMs > kKovixMaxTimeoutMs)
            timeoutMs = kKovixMaxTimeoutMs;
        SCSIServiceResponse response = SendCommand(request, timeoutMs);
        if (response == kSCSIServiceResponse_TASK_COMPLETE) {
            result = GetScsiStatus(clientTask, request, status);
        } else if (response == kSCSIServiceResponse_SERVICE_DELIVERY_OR_TARGET_FAILURE) {
            // The command did not complete, so the task status tells why: time-outs, a drive that
            // does not respond and other failures get different results.
            switch (GetTaskStatus(request)) {
            case kSCSITaskStatus_TaskTimeoutOccurred:
            case kSCSITaskStatus_ProtocolTimeoutOccurred:
                result = kIOReturnTimeout;
                break;
            case kSCSITaskStatus_DeviceNotResponding:
                result = kIOReturnBusy;
                break;
            default:
                result = kIOReturnIOError;
                break;
            }
        } else {
            result = kIOReturnIOError;
        }
    }

    // The task goes first because it refers to the buffer. A descriptor is present only if
    // SetScsiBuffer succeeded, so complete() here always matches its prepare().
    ReleaseSCSITask(request);
    if (descriptor) {
        descriptor->complete();
        descriptor->release();
    }
    return result;
}

// The length selects the overload with that many bytes. Lengths other than 6, 10, 12 and 16 are
// rejected before anything is sent.
IOReturn KovixScsiType00::SetScsiCDB(task*, OSObject* scsiTask, _kovixSRB* srb)
{
    const UInt8* c = srb->cdb;
    bool set = false;
    switch (srb->cdbLength) {
    case 6:
        set = SetCommandDescriptorBlock(scsiTask, c[0], c[1], c[2], c[3], c[4], c[5]);
        break;
    case 10:
        set = SetCommandDescriptorBlock(scsiTask, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9]);
        break;
    case 12:
        set = SetCommandDescriptorBlock(scsiTask, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9],
                                        c[10], c[11]);
        break;
    case 16:
        set = SetCommandDescriptorBlock(scsiTask, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9],
                                        c[10], c[11], c[12], c[13], c[14], c[15]);
        break;
    default:
        return kIOReturnBadArgument;
    }
    return set ? kIOReturnSuccess : kIOReturnError;
}

IOReturn KovixScsiType00::SetScsiBuffer(task* clientTask, OSObject* scsiTask, _kovixSRB* srb,
                                        IOMemoryDescriptor** descriptor)
{
    // A request without a buffer must be consistent: a length or a direction without an address is
    // an error, not a command without data.
    if (srb->bufferAddress == 0) {
        if (srb->transferLength != 0 || srb->transferDirection != kKovixSRBNoData)
            return kIOReturnBadArgument;
        return SetDataTransferDirection(scsiTask, kSCSIDataTransfer_NoDataTransfer) ? kIOReturnSuccess
                                                                                    : kIOReturnError;
    }
    if (srb->transferLength == 0 ||
        (srb->transferDirection != kKovixSRBFromDevice && srb->transferDirection != kKovixSRBToDevice))
        return kIOReturnBadArgument;

    bool fromDevice = srb->transferDirection == kKovixSRBFromDevice;
    // The address belongs to the client process, so the descriptor is made for its task. Direction
    // "in" means that the device writes into this memory.
    IOMemoryDescriptor* buffer = IOMemoryDescriptor::withAddressRange(
        srb->bufferAddress, srb->transferLength, fromDevice ? kIODirectionIn : kIODirectionOut, clientTask);
    if (!buffer)
        return kIOReturnNoMemory;
    // Keeps the client's pages in memory for the transfer until complete() is called. If it fails
    // there is nothing to complete, only the descriptor to release.
    IOReturn prepared = buffer->prepare();
    if (prepared != kIOReturnSuccess) {
        buffer->release();
        return prepared;
    }
    UInt8 direction =
        fromDevice ? kSCSIDataTransfer_FromTargetToInitiator : kSCSIDataTransfer_FromInitiatorToTarget;
    // If a setter refuses, the buffer is undone here and *descriptor stays null, so ExecuteSRB
    // does not release it a second time.
    if (!SetDataTransferDirection(scsiTask, direction) ||
        !SetRequestedDataTransferCount(scsiTask, srb->transferLength) || !SetDataBuffer(scsiTask, buffer)) {
        buffer->complete();
        buffer->release();
        return kIOReturnError;
    }
    *descriptor = buffer;
    return kIOReturnSuccess;
}

IOReturn KovixScsiType00::GetScsiStatus(task*, OSObject* scsiTask, _kovixSRBStatus* status)
{
    SCSITaskStatus taskStatus = GetTaskStatus(scsiTask);
    status->taskStatus = static_cast<UInt8>(taskStatus);
    // Cleared first, so that no old bytes reach the client when there is no sense data or less
    // than 32 bytes of it.
    std::memset(status->senseData, 0, sizeof status->senseData);
    if (taskStatus == kSCSITaskStatus_CHECK_CONDITION)
        GetAutoSenseData(scsiTask, reinterpret_cast<SCSI_Sense_Data*>(status->senseData),
                         sizeof status->senseData);
    return kIOReturnSuccess;
}

// Placeholders for 20 virtual methods, numbered 0 to 19, that keep the class's method table at a
// fixed size. They have to agree with the declarations in the header, and a virtual method added
// later takes the place of one.
OSMetaClassDefineReservedUnused(KovixScsiType00, 0)
OSMetaClassDefineReservedUnused(KovixScsiType00, 1)
OSMetaClassDefineReservedUnused(KovixScsiType00, 2)
OSMetaClassDefineReservedUnused(KovixScsiType00, 3)
OSMetaClassDefineReservedUnused(KovixScsiType00, 4)
OSMetaClassDefineReservedUnused(KovixScsiType00, 5)
OSMetaClassDefineReservedUnused(KovixScsiType00, 6)
OSMetaClassDefineReservedUnused(KovixScsiType00, 7)
OSMetaClassDefineReservedUnused(KovixScsiType00, 8)
OSMetaClassDefineReservedUnused(KovixScsiType00, 9)
OSMetaClassDefineReservedUnused(KovixScsiType00, 10)
OSMetaClassDefineReservedUnused(KovixScsiType00, 11)
OSMetaClassDefineReservedUnused(KovixScsiType00, 12)
OSMetaClassDefineReservedUnused(KovixScsiType00, 13)
OSMetaClassDefineReservedUnused(KovixScsiType00, 14)
OSMetaClassDefineReservedUnused(KovixScsiType00, 15)
OSMetaClassDefineReservedUnused(KovixScsiType00, 16)
OSMetaClassDefineReservedUnused(KovixScsiType00, 17)
OSMetaClassDefineReservedUnused(KovixScsiType00, 18)
OSMetaClassDefineReservedUnused(KovixScsiType00, 19)
