/*
 * Gives services their default life cycle and routes user client calls to their methods. A service
 * is attached to its provider and started, may be opened by one client at a time, and on terminate
 * is stopped, finalized and detached. newUserClient builds the client named by the
 * IOUserClientClass property and takes it through the same attach and start. callStructMethod then
 * checks the argument sizes against the client's method table before it calls the target.
 */
#include <IOKit/IOUserClient.h>
#include <KovixKernel/Matching.h>
#include <cstring>

namespace KovixKernel {
void PublishService(IOService* service);
}

OSDefineMetaClassAndStructors(IOService, IORegistryEntry)

bool IOService::init(OSDictionary* dictionary)
{
    return IORegistryEntry::init(dictionary);
}

IOService* IOService::probe(IOService*, SInt32*)
{
    return this;
}

bool IOService::start(IOService*)
{
    return true;
}

void IOService::stop(IOService*) {}

void IOService::registerService(IOOptionBits)
{
    // The exchange lets only the first call publish, even when two threads register at once.
    if (!registered_.exchange(true))
        KovixKernel::PublishService(this);
}

bool IOService::isRegistered() const
{
    return registered_;
}

bool IOService::open(IOService* forClient, IOOptionBits options, void* arg)
{
    if (!forClient || inactive_)
        return false;
    // The recursive lock lets a handleOpen override call isOpen or close on the same thread
    // without deadlock.
    std::lock_guard<std::recursive_mutex> guard(openLock_);
    return handleOpen(forClient, options, arg);
}

void IOService::close(IOService* forClient, IOOptionBits options)
{
    std::lock_guard<std::recursive_mutex> guard(openLock_);
    if (forClient && handleIsOpen(forClient))
        handleClose(forClient, options);
}

bool IOService::isOpen(const IOService* forClient) const
{
    std::lock_guard<std::recursive_mutex> guard(openLock_);
    return handleIsOpen(forClient);
}

bool IOService::handleOpen(IOService* forClient, IOOptionBits, void*)
{
    // Opening again by the current holder succeeds but is not counted, so a single close ends it.
    if (openClient_ && openClient_ != forClient)
        return false;
    openClient_ = forClient;
    return true;
}

void IOService::handleClose(IOService* forClient, IOOptionBits)
{
    if (openClient_ == forClient)
        openClient_ = nullptr;
}

bool IOService::handleIsOpen(const IOService* forClient) const
{
    // A null client asks whether anyone holds the service open.
    return forClient ? openClient_ == forClient : openClient_ != nullptr;
}

bool IOService::terminate(IOOptionBits options)
{
    // The first caller does the teardown. Later or nested calls return true at once, perhaps
    // before that teardown has finished.
    if (inactive_.exchange(true))
        return true;
    // Read before detach, which clears the parent link.
    IOService* provider = getProvider();
    if (provider)
        stop(provider);
    finalize(options);
    // Gives up the reference the provider's list held, which can free this object unless another
    // holder remains; no member is touched afterwards.
    if (provider)
        detach(provider);
    return true;
}

bool IOService::finalize(IOOptionBits)
{
    return true;
}

bool IOService::didTerminate(IOService*, IOOptionBits, bool* defer)
{
    if (defer)
        *defer = false;
    return true;
}

IOReturn IOService::message(UInt32, IOService*, void*)
{
    return kIOReturnUnsupported;
}

bool IOService::isInactive() const
{
    return inactive_;
}

IOService* IOService::getProvider() const
{
    // Null when there is no parent or the parent is not a service. No reference is added for the
    // caller.
    return OSDynamicCast(IOService, getParentEntry(gIOServicePlane));
}

IOReturn IOService::newUserClient(task* owningTask, void* securityID, UInt32 type, IOUserClient** handler)
{
    if (!handler)
        return kIOReturnBadArgument;
    *handler = nullptr;
    OSString* className = OSDynamicCast(OSString, getProperty("IOUserClientClass"));
    if (!className || type != 0)
        return kIOReturnUnsupported;
    OSObject* object = OSMetaClass::allocClassWithName(className->getCStringNoCopy());
    // A class of the wrong kind casts to null, so the release below goes through the original
    // pointer.
    IOUserClient* client = OSDynamicCast(IOUserClient, object);
    if (!client) {
        if (object)
            object->release();
        return kIOReturnUnsupported;
    }
    if (!client->initWithTask(owningTask, securityID, type)) {
        client->release();
        return kIOReturnNoMemory;
    }
    // Attached before start so that getProvider already works there. Each failure undoes the steps
    // done so far; on success the creation reference passes to the caller.
    if (!client->attach(this)) {
        client->release();
        return kIOReturnError;
    }
    if (!client->start(this)) {
        client->detach(this);
        client->release();
        return kIOReturnError;
    }
    *handler = client;
    return kIOReturnSuccess;
}

OSDefineMetaClassAndStructors(IOUserClient, IOService)

bool IOUserClient::initWithTask(task*, void*, UInt32)
{
    return IOService::init(nullptr);
}

IOReturn IOUserClient::clientClose()
{
    return kIOReturnUnsupported;
}

IOReturn IOUserClient::clientDied()
{
    // A client that needs no special handling for a dead process is simply closed.
    return clientClose();
}

IOExternalMethod* IOUserClient::getTargetAndMethodForIndex(IOService**, UInt32)
{
    return nullptr;
}

IOReturn IOUserClient::callStructMethod(UInt32 selector, const void* input, IOByteCount inputSize,
                                        void* output, IOByteCount* outputSize)
{
    IOService* target = nullptr;
    IOExternalMethod* method = getTargetAndMethodForIndex(&target, selector);
    if (!method || !method->func || !target)
        return kIOReturnUnsupported;
    // Stands in for a missing size pointer, so the writes below have a target and the output
    // capacity counts as 0.
    IOByteCount noOutput = 0;
    if (!outputSize)
        outputSize = &noOutput;
    void* in = const_cast<void*>(input);
    switch (method->flags) {
    case kIOUCScalarIScalarO:
        // Only methods without scalars travel this way.
        if (method->count0 != 0 || method->count1 != 0 || inputSize != 0)
            return kIOReturnBadArgument;
        *outputSize = 0;
        return (target->*method->func)(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    case kIOUCScalarIStructI:
        if (method->count0 != 0)
            return kIOReturnBadArgument;
        // A fixed count must match exactly: a count1 of 16 refuses an input of 12 bytes. The
        // variable marker accepts every size.
        if (method->count1 != kIOUCVariableStructureSize && inputSize != method->count1)
            return kIOReturnBadArgument;
        *outputSize = 0;
        // The method has pointer-sized argument slots, so the input size travels as a pointer
        // value rather than as an address.
        return (target->*method->func)(in, reinterpret_cast<void*>(static_cast<uintptr_t>(inputSize)),
                                       nullptr, nullptr, nullptr, nullptr);
    case kIOUCStructIStructO: {
        if (method->count0 != kIOUCVariableStructureSize && inputSize != method->count0)
            return kIOReturnBadArgument;
        if (method->count1 != kIOUCVariableStructureSize && *outputSize != method->count1)
            return kIOReturnBadArgument;
        // Goes in as the output capacity and comes back as whatever the method stored, which is
        // copied to the caller even when the method fails.
        UInt64 size = *outputSize;
        IOReturn result = (target->*method->func)(
            in, output, reinterpret_cast<void*>(static_cast<uintptr_t>(inputSize)), &size, nullptr, nullptr);
        *outputSize = size;
        return result;
    }
    default:
        return kIOReturnUnsupported;
    }
}
