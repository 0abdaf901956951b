// The user client of the pass-through driver: one process acquires the drive for a set of
// operation codes and sends one SCSI command at a time.
#pragma once

#include "KovixScsiType00.h"
#include <IOKit/IOUserClient.h>

class KovixScsiType00UC : public IOUserClient
{
    OSDeclareDefaultStructors(KovixScsiType00UC)

protected:
    _kovixScsiCmd* fAcquired;   // zero while nothing is acquired
    KovixScsiType00* fProvider; // null before start and after stop or close
    task* fTask;
    bool fDead;

    static const IOExternalMethod smMethods[kKovixScsiType00MethodCount];

public:
    bool didTerminate(IOService* provider, IOOptionBits options, bool* defer) override;
    bool start(IOService* provider) override;
    void stop(IOService* provider) override;
    bool terminate(IOOptionBits options = 0) override;
    bool finalize(IOOptionBits options) override;
    IOReturn message(UInt32 type, IOService* provider, void* argument = nullptr) override;
    bool initWithTask(task* owningTask, void* securityID, UInt32 type) override;
    IOReturn clientClose() override;
    IOReturn clientDied() override;
    IOExternalMethod* getTargetAndMethodForIndex(IOService** target, UInt32 index) override;

    virtual IOReturn ClientAcquire(_kovixScsiCmd* command, UInt64 size);
    virtual IOReturn ClientRelease();
    virtual IOReturn ClientSendSRB(_kovixSRB* srb, _kovixSRBStatus* status, UInt64 inputSize,
                                   UInt64* outputSize);
    virtual IOReturn ClientInvalidatePolling();
    virtual IOReturn ClientValidatePolling();

    OSMetaClassDeclareReservedUnused(KovixScsiType00UC, 0);
    OSMetaClassDeclareReservedUnused(KovixScsiType00UC, 1);
    OSMetaClassDeclareReservedUnused(KovixScsiType00UC, 2);
    OSMetaClassDeclareReservedUnused(KovixScsiType00UC, 3);
    OSMetaClassDeclareReservedUnused(KovixScsiType00UC, 4);
    OSMetaClassDeclareReservedUnused(KovixScsiType00UC, 5);
    OSMetaClassDeclareReservedUnused(KovixScsiType00UC, 6);
    OSMetaClassDeclareReservedUnused(KovixScsiType00UC, 7);
    OSMetaClassDeclareReservedUnused(KovixScsiType00UC, 8);
    OSMetaClassDeclareReservedUnused(KovixScsiType00UC, 9);
};
