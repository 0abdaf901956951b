/*
 * Implements user client connections: opening one on a service, sending calls through it and
 * closing it. An open checks that the entry is attached and has a factory, asks the process-wide
 * gate, then lets the factory supply the client that the new handle refers to. Calls look the
 * handle up, copy the client pointer and forward to it. Locks are held only while pointers are
 * copied or swapped, so gate, factory and client code runs without the locks taken here.
 */
#include "Objects.h"

#include <shared_mutex>

namespace KovixIOKit {

namespace {

struct Connection : Object
{
    static constexpr Kind kKind = Kind::Connection;
    const char* className() const override { return "IOUserClient"; }
    Kind kind() const override { return kKind; }
    std::mutex lock;
    std::shared_ptr<KovixPlatform::UserClient> client; // null once closed
};

// Every open asks the gate (the simulation sets one), from every thread that talks to a drive:
// the gate is shared, read under a shared hold, and replaced rather than changed.
std::shared_mutex& GateLock()
{
    // Created on first use, so a gate can be set even while other static objects are still being
    // constructed.
    static std::shared_mutex lock;
    return lock;
}

std::shared_ptr<const KovixPlatform::OpenGate>& Gate()
{
    static std::shared_ptr<const KovixPlatform::OpenGate> gate;
    return gate;
}

// Returns a shared copy, so the client object outlives the call even if another thread closes the
// connection meanwhile. Null means an unknown handle, one of another kind, or a closed connection.
std::shared_ptr<KovixPlatform::UserClient> ClientOf(mach_port_t connection)
{
    const auto found = FindAs<Connection>(connection);
    if (!found)
        return nullptr;
    std::lock_guard<std::mutex> guard(found->lock);
    return found->client;
}

} // namespace

// Always sets refusal, to KERN_SUCCESS when no gate is set. The gate is called on a local copy
// after the lock is released, so it may take long or even replace itself through SetOpenGate.
bool OpenAllowed(io_registry_entry_t entry, kern_return_t& refusal)
{
    std::shared_ptr<const KovixPlatform::OpenGate> gate;
    {
        std::shared_lock<std::shared_mutex> guard(GateLock());
        gate = Gate();
    }
    refusal = gate ? (*gate)(entry) : KERN_SUCCESS;
    return refusal == KERN_SUCCESS;
}

} // namespace KovixIOKit

using namespace KovixIOKit;

void KovixPlatform::SetOpenGate(OpenGate gate)
{
    // An empty function is stored as null, which lets every open through.
    auto shared = gate ? std::make_shared<const OpenGate>(std::move(gate)) : nullptr;
    std::lock_guard<std::shared_mutex> guard(GateLock());
    Gate() = std::move(shared);
}

kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, uint32_t type,
                            io_connect_t* connect)
{
    const auto entry = FindAs<Entry>(service);
    if (!entry || connect == nullptr)
        return kIOReturnBadArgument;
    std::shared_ptr<const KovixPlatform::UserClientFactory> factory;
    {
        // Attachment and factory are read under one hold, so they belong to the same registry
        // state. The copy keeps the factory alive if it is replaced before it runs.
        RegistryReading guard(RegistryLock());
        if (!entry->attached)
            return kIOReturnNotAttached;
        factory = entry->factory;
    }
    if (!factory)
        return kIOReturnUnsupported;
    kern_return_t refusal;
    if (!OpenAllowed(service, refusal))
        return refusal;
    auto connection = std::make_shared<Connection>();
    // The factory fills the client without the connection's lock, as no handle to it has been
    // given out yet. Success with a null client is reported as kIOReturnUnsupported.
    const kern_return_t result = (*factory)(owningTask, type, connection->client);
    if (result != KERN_SUCCESS || !connection->client)
        return result != KERN_SUCCESS ? result : kIOReturnUnsupported;
    *connect = Give(connection);
    return KERN_SUCCESS;
}

kern_return_t IOServiceClose(io_connect_t connect)
{
    const auto connection = FindAs<Connection>(connect);
    if (!connection)
        return kIOReturnBadArgument;
    std::shared_ptr<KovixPlatform::UserClient> client;
    {
        std::lock_guard<std::mutex> guard(connection->lock);
        // The swap lets just one of several closing threads obtain the client, so clientClose runs
        // once, outside the lock.
        client.swap(connection->client);
    }
    if (client)
        client->clientClose();
    IOObjectRelease(connect);
    return KERN_SUCCESS;
}

kern_return_t IOConnectCallStructMethod(mach_port_t connection, uint32_t selector, const void* inputStruct,
                                        size_t inputStructCnt, void* outputStruct, size_t* outputStructCnt)
{
    const auto client = ClientOf(connection);
    if (!client)
        return kIOReturnBadArgument;
    return client->callStructMethod(selector, inputStruct, inputStructCnt, outputStruct, outputStructCnt);
}

kern_return_t IOConnectCallScalarMethod(mach_port_t connection, uint32_t selector, const uint64_t* input,
                                        uint32_t inputCnt, uint64_t* output, uint32_t* outputCnt)
{
    const auto client = ClientOf(connection);
    if (!client)
        return kIOReturnBadArgument;
    return client->callScalarMethod(selector, input, inputCnt, output, outputCnt);
}

kern_return_t IOConnectCallMethod(mach_port_t connection, uint32_t selector, const uint64_t* input,
                                  uint32_t inputCnt, const void* inputStruct, size_t inputStructCnt,
                                  uint64_t* output, uint32_t* outputCnt, void* outputStruct,
                                  size_t* outputStructCnt)
{
    // Output counts are capacities on entry, so a non-zero one marks that kind as used. One scalar
    // in with 16 structure bytes out is refused as mixed, while a call with no data at all goes
    // the structure way.
    const bool scalars = inputCnt != 0 || (outputCnt != nullptr && *outputCnt != 0);
    const bool structures = inputStructCnt != 0 || (outputStructCnt != nullptr && *outputStructCnt != 0);
    if (scalars && structures)
        return kIOReturnUnsupported;
    if (scalars)
        return IOConnectCallScalarMethod(connection, selector, input, inputCnt, output, outputCnt);
    return IOConnectCallStructMethod(connection, selector, inputStruct, inputStructCnt, outputStruct,
                                     outputStructCnt);
}
