// The pass-through driver: an ordinary block driver for the maker's USB and FireWire drives
// that also runs SCSI commands for an acquired user client and lets it suspend media polling.
#pragma once

#include <IOKit/IOMemoryDescriptor.h>
#include <IOKit/scsi/IOSCSIPeripheralDeviceType00.h>
#include <KovixPassThrough/KovixPassThroughRecords.h>

// KovixScsiType00UC checks the attachment, the record sizes and the operation code before it calls
// ExecuteSRB(). It hands over its client's task with the request because the buffer address in an
// SRB belongs to that task's address space.
class KovixScsiType00 : public IOSCSIPeripheralDeviceType00
{
    OSDeclareDefaultStructors(KovixScsiType00)

protected:
    // An empty block with a pointer to it, the I/O Kit way to add fields later without changing
    // the object's size for subclasses.
    struct ExpansionData
    {
    };
    ExpansionData* reserved;

    // Kept apart from pollingInvalidated, so that a client's suspension need not erase what the
    // family last asked for.
    bool pollingEnabled;     // the SCSI family last asked for media polling
    bool pollingInvalidated; // a user client suspended media polling

public:
    void free() override;
    bool init(OSDictionary* dictionary = nullptr) override;
    IOService* probe(IOService* provider, SInt32* score) override;
    bool start(IOService* provider) override;
    void stop(IOService* provider) override;
    void EnablePolling() override;
    void DisablePolling() override;

    // CHECK CONDITION counts as a completed command: the result is kIOReturnSuccess and the sense
    // is in status. A time-out returns an error and leaves status unwritten.
    IOReturn ExecuteSRB(task* clientTask, _kovixSRB* srb, _kovixSRBStatus* status);
    IOReturn SetScsiCDB(task* clientTask, OSObject* scsiTask, _kovixSRB* srb);
    IOReturn SetScsiBuffer(task* clientTask, OSObject* scsiTask, _kovixSRB* srb,
                           IOMemoryDescriptor** descriptor);
    IOReturn GetScsiStatus(task* clientTask, OSObject* scsiTask, _kovixSRBStatus* status);
    void InvalidatePolling();
    void ValidatePolling();

    // Spare virtual table slots: a later virtual method can take one without moving the others,
    // which keeps subclasses built earlier working.
    OSMetaClassDeclareReservedUnused(KovixScsiType00, 0);
    OSMetaClassDeclareReservedUnused(KovixScsiType00, 1);
    OSMetaClassDeclareReservedUnused(KovixScsiType00, 2);
    OSMetaClassDeclareReservedUnused(KovixScsiType00, 3);
    OSMetaClassDeclareReservedUnused(KovixScsiType00, 4);
    OSMetaClassDeclareReservedUnused(KovixScsiType00, 5);
    OSMetaClassDeclareReservedUnused(KovixScsiType00, 6);
    OSMetaClassDeclareReservedUnused(KovixScsiType00, 7);
    OSMetaClassDeclareReservedUnused(KovixScsiType00, 8);
    OSMetaClassDeclareReservedUnused(KovixScsiType00, 9);
    OSMetaClassDeclareReservedUnused(KovixScsiType00, 10);
    OSMetaClassDeclareReservedUnused(KovixScsiType00, 11);
    OSMetaClassDeclareReservedUnused(KovixScsiType00, 12);
    OSMetaClassDeclareReservedUnused(KovixScsiType00, 13);
    OSMetaClassDeclareReservedUnused(KovixScsiType00, 14);
    OSMetaClassDeclareReservedUnused(KovixScsiType00, 15);
    OSMetaClassDeclareReservedUnused(KovixScsiType00, 16);
    OSMetaClassDeclareReservedUnused(KovixScsiType00, 17);
    OSMetaClassDeclareReservedUnused(KovixScsiType00, 18);
    OSMetaClassDeclareReservedUnused(KovixScsiType00, 19);
};
