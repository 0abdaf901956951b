/*
 * Lets a user process run SCSI commands on the drive through a table of external methods. Acquire
 * opens the provider and stores the decoded list of permitted operation codes, send checks the
 * first CDB byte against that list and passes the request to the driver, and release closes the
 * provider and clears the list. Two fields carry the state between calls: a zero opcodeCount in
 * fAcquired means nothing is acquired, and a null fProvider makes the methods answer
 * kIOReturnNotAttached. Closing the connection and termination both go through release.
 */
#include "KovixScsiType00UC.h"

#include <IOKit/IOLib.h>
#include <cstring>

#define super IOUserClient
OSDefineMetaClassAndStructors(KovixScsiType00UC, IOUserClient)

const IOExternalMethod KovixScsiType00UC::smMethods[kKovixScsiType00MethodCount] = {
    {nullptr, IOMethodCast(&KovixScsiType00UC::ClientAcquire), kIOUCScalarIStructI, 0, sizeof(_kovixScsiCmd)},
    {nullptr, IOMethodCast(&KovixScsiType00UC::ClientRelease), kIOUCScalarIScalarO, 0, 0},
    {nullptr, IOMethodCast(&KovixScsiType00UC::ClientSendSRB), kIOUCStructIStructO, sizeof(_kovixSRB),
     sizeof(_kovixSRBStatus)},
    {nullptr, IOMethodCast(&KovixScsiType00UC::ClientInvalidatePolling), kIOUCScalarIScalarO, 0, 0},
    {nullptr, IOMethodCast(&KovixScsiType00UC::ClientValidatePolling), kIOUCScalarIScalarO, 0, 0},
};

bool KovixScsiType00UC::initWithTask(task* owningTask, void* securityID, UInt32 type)
{
    if (!owningTask)
        return false;
    fAcquired = static_cast<_kovixScsiCmd*>(IOMalloc(sizeof(_kovixScsiCmd)));
    if (!fAcquired)
        return false;
    // A client that fails here does not get as far as finalize(), which frees the record
    // otherwise.
    if (!super::initWithTask(owningTask, securityID, type)) {
        IOFree(fAcquired, sizeof(_kovixScsiCmd));
        fAcquired = nullptr;
        return false;
    }
    std::memset(fAcquired, 0, sizeof(_kovixScsiCmd));
    fTask = owningTask;
    fProvider = nullptr;
    fDead = false;
    return true;
}

bool KovixScsiType00UC::start(IOService* provider)
{
    fProvider = OSDynamicCast(KovixScsiType00, provider);
    // fProvider is set before super::start() and has to be cleared again if that fails, as the
    // methods take non-null for attached.
    if (!fProvider || !super::start(provider)) {
        fProvider = nullptr;
        return false;
    }
    return true;
}

void KovixScsiType00UC::stop(IOService* provider)
{
    super::stop(provider);
    fProvider = nullptr;
}

IOReturn KovixScsiType00UC::message(UInt32 type, IOService* provider, void* argument)
{
    return super::message(type, provider, argument);
}

bool KovixScsiType00UC::terminate(IOOptionBits options)
{
    return super::terminate(options);
}

bool KovixScsiType00UC::finalize(IOOptionBits options)
{
    if (fAcquired) {
        IOFree(fAcquired, sizeof(_kovixScsiCmd));
        fAcquired = nullptr;
    }
    return super::finalize(options);
}

bool KovixScsiType00UC::didTerminate(IOService* provider, IOOptionBits options, bool* defer)
{
    // An open client would hold up the provider's termination, so the drive is given up here
    // without waiting for the process to close.
    ClientRelease();
    if (defer)
        *defer = false;
    return super::didTerminate(provider, options, defer);
}

IOReturn KovixScsiType00UC::clientClose()
{
    // Has to come before fProvider is cleared: without a provider ClientRelease() returns early
    // and leaves the drive open.
    ClientRelease();
    fTask = nullptr;
    fProvider = nullptr;
    terminate(0);
    return kIOReturnSuccess;
}

IOReturn KovixScsiType00UC::clientDied()
{
    fDead = true;
    // The base class goes on to clientClose(), so a process that dies holding the drive still
    // gives it back.
    return super::clientDied();
}

IOExternalMethod* KovixScsiType00UC::getTargetAndMethodForIndex(IOService** target, UInt32 index)
{
    if (index >= kKovixScsiType00MethodCount)
        return nullptr;
    *target = this;
    return const_cast<IOExternalMethod*>(&smMethods[index]);
}

IOReturn KovixScsiType00UC::ClientAcquire(_kovixScsiCmd* command, UInt64 size)
{
    if (!fProvider)
        return kIOReturnNotAttached;
    if (!command || !fAcquired || size != sizeof(_kovixScsiCmd))
        return kIOReturnBadArgument;

    // Decoded in a copy, so the caller's bytes stay as sent and fAcquired keeps its old list if a
    // check or the open fails.
    _kovixScsiCmd record;
    std::memcpy(&record, command, sizeof record);
    KovixScrambleRecord(record);
    // The count is checked before the loop below uses it as an index bound; zero would also read
    // as nothing acquired.
    if (record.opcodeCount == 0 || record.opcodeCount > kKovixMaxOpcodes || record.opcodeKey == 0)
        return kIOReturnBadArgument;
    // Undoes the client's XOR: with key 0x35, opcode 0xA1 stands here as 0x94 after unscrambling,
    // and 0x94 ^ 0x35 is 0xA1 again.
    for (unsigned i = 0; i < record.opcodeCount; ++i)
        record.opcodes[i] ^= record.opcodeKey;

    if (!fProvider->open(this, 0, nullptr))
        return kIOReturnExclusiveAccess;
    std::memcpy(fAcquired, &record, sizeof record);
    return kIOReturnSuccess;
}

IOReturn KovixScsiType00UC::ClientRelease()
{
    if (!fProvider)
        return kIOReturnNotAttached;
    // Releasing with nothing acquired skips the close and still succeeds, which lets the close and
    // termination paths both call this.
    if (fProvider->isOpen(this))
        fProvider->close(this, 0);
    if (fAcquired)
        std::memset(fAcquired, 0, sizeof(_kovixScsiCmd));
    return kIOReturnSuccess;
}

IOReturn KovixScsiType00UC::ClientSendSRB(_kovixSRB* srb, _kovixSRBStatus* status, UInt64 inputSize,
                                          UInt64* outputSize)
{
    if (!fProvider)
        return kIOReturnNotAttached;
    if (!srb || inputSize != sizeof(_kovixSRB) || !status || !outputSize ||
        *outputSize != sizeof(_kovixSRBStatus))
        return kIOReturnBadArgument;
    if (!fAcquired || fAcquired->opcodeCount == 0)
        return kIOReturnUnsupported;

    // With 0x00 and 0xA1 acquired, a CDB that starts with 0xA1 passes and one that starts with
    // 0x12 gets kIOReturnUnsupported.
    bool admitted = false;
    for (unsigned i = 0; i < fAcquired->opcodeCount && i < kKovixMaxOpcodes; ++i)
        admitted = admitted || fAcquired->opcodes[i] == srb->cdb[0];
    if (!admitted)
        return kIOReturnUnsupported;

    IOReturn result = fProvider->ExecuteSRB(fTask, srb, status);
    if (result != kIOReturnSuccess)
        return result;
    *outputSize = sizeof(_kovixSRBStatus);
    return kIOReturnSuccess;
}

IOReturn KovixScsiType00UC::ClientInvalidatePolling()
{
    if (!fProvider)
        return kIOReturnNotAttached;
    fProvider->InvalidatePolling();
    return kIOReturnSuccess;
}

IOReturn KovixScsiType00UC::ClientValidatePolling()
{
    if (!fProvider)
        return kIOReturnNotAttached;
    fProvider->ValidatePolling();
    return kIOReturnSuccess;
}

OSMetaClassDefineReservedUnused(KovixScsiType00UC, 0)
OSMetaClassDefineReservedUnused(KovixScsiType00UC, 1)
OSMetaClassDefineReservedUnused(KovixScsiType00UC, 2)
OSMetaClassDefineReservedUnused(KovixScsiType00UC, 3)
OSMetaClassDefineReservedUnused(KovixScsiType00UC, 4)
OSMetaClassDefineReservedUnused(KovixScsiType00UC, 5)
OSMetaClassDefineReservedUnused(KovixScsiType00UC, 6)
OSMetaClassDefineReservedUnused(KovixScsiType00UC, 7)
OSMetaClassDefineReservedUnused(KovixScsiType00UC, 8)
OSMetaClassDefineReservedUnused(KovixScsiType00UC, 9)
