/*
 * Pairs nubs with drivers, and opens, closes and ends what runs on them. MatchAndStart allocates
 * the driver class of each matching personality, then runs init, attach, probe and start in that
 * order, dropping the driver if a step fails. One mutex guards the shared personalities and
 * publisher; both are copied out before driver or publisher code runs, so that code can call back
 * into these functions without deadlock.
 */
#include <KovixKernel/Matching.h>
#include <mutex>

namespace KovixKernel {

namespace {

struct MatchingState
{
    std::mutex lock;
    std::vector<Personality> personalities;
    ServicePublisher publisher;
};

MatchingState& state()
{
    // Built on first use, so static initialisers can register personalities whatever their order.
    static MatchingState matching;
    return matching;
}

bool nubMatches(IOService* nub, const Personality& personality)
{
    const OSMetaClass* provider = OSMetaClass::getMetaClassWithName(personality.providerClass.c_str());
    // A provider class name that is not in the metaclass table matches no nub.
    if (!provider || !nub->getMetaClass()->isSubclassOf(provider))
        return false;
    if (personality.matchKey.empty())
        return true;
    OSNumber* value = OSDynamicCast(OSNumber, nub->getProperty(personality.matchKey.c_str()));
    // A missing property, or one that is not a number, fails the match even when matchValue is 0.
    return value && value->unsigned64BitValue() == personality.matchValue;
}

} // namespace

void RegisterPersonality(const Personality& personality)
{
    std::lock_guard<std::mutex> guard(state().lock);
    state().personalities.push_back(personality);
}

std::vector<Personality> RegisteredPersonalities()
{
    std::lock_guard<std::mutex> guard(state().lock);
    return state().personalities;
}

std::vector<IOService*> MatchAndStart(IOService* nub)
{
    std::vector<IOService*> started;
    if (!nub)
        return started;
    for (const Personality& personality : RegisteredPersonalities()) {
        if (!nubMatches(nub, personality))
            continue;
        OSObject* object = OSMetaClass::allocClassWithName(personality.driverClass.c_str());
        IOService* driver = OSDynamicCast(IOService, object);
        if (!driver) {
            if (object)
                object->release();
            continue;
        }
        OSDictionary* properties = OSDictionary::withCapacity(4);
        OSString* userClient = OSString::withCString(personality.userClientClass.c_str());
        properties->setObject("IOUserClientClass", userClient);
        userClient->release();
        // init retains the dictionary, so the local reference is released whether or not it
        // succeeded.
        bool initialised = driver->init(properties);
        properties->release();
        if (!initialised || !driver->attach(nub)) {
            driver->release();
            continue;
        }
        // Starting from 0 means a driver whose probe leaves the score alone is not started.
        SInt32 score = 0;
        IOService* candidate = driver->probe(nub, &score);
        if (candidate != driver || score <= 0 || !driver->start(nub)) {
            // Two references go: detach drops the nub's, release the one from allocation.
            driver->detach(nub);
            driver->release();
            continue;
        }
        started.push_back(driver);
    }
    return started;
}

void TerminateDriver(IOService* driver)
{
    if (!driver)
        return;
    // Works on a retained copy because terminate detaches each client and so changes the driver's
    // own list.
    for (IORegistryEntry* child : driver->copyChildEntries()) {
        if (IOService* client = OSDynamicCast(IOService, child)) {
            bool defer = false;
            client->didTerminate(driver, 0, &defer);
            client->terminate(0);
        }
        child->release();
    }
    // Comes after the clients, so their stop still finds the driver attached to its nub.
    driver->terminate(0);
}

IOReturn OpenUserClient(IOService* service, UInt32 type, IOUserClient** client)
{
    if (!service || !client)
        return kIOReturnBadArgument;
    *client = nullptr;
    // Refused before newUserClient runs, so no client is created on a terminated service.
    if (service->isInactive())
        return kIOReturnNotAttached;
    return service->newUserClient(current_task(), nullptr, type, client);
}

namespace {

void endUserClient(IOUserClient* client, bool processDied)
{
    if (!client)
        return;
    if (processDied)
        client->clientDied();
    else
        client->clientClose();
    // Closing terminates the client; one that did not is ended here.
    client->terminate(0);
    // The caller's reference kept the client alive through close and terminate; the pointer must
    // not be used after this.
    client->release();
}

} // namespace

void CloseUserClient(IOUserClient* client)
{
    endUserClient(client, false);
}

void ClientProcessDied(IOUserClient* client)
{
    endUserClient(client, true);
}

void SetServicePublisher(ServicePublisher publisher)
{
    std::lock_guard<std::mutex> guard(state().lock);
    state().publisher = std::move(publisher);
}

void PublishService(IOService* service)
{
    ServicePublisher publisher;
    {
        // Only the copy is made under the lock, so the publisher may itself register services.
        std::lock_guard<std::mutex> guard(state().lock);
        publisher = state().publisher;
    }
    if (publisher)
        publisher(service);
}

std::vector<std::string> ClassChain(const OSObject* object)
{
    std::vector<std::string> chain;
    if (!object)
        return chain;
    // Ends after the root class, whose superclass is null.
    for (const OSMetaClass* meta = object->getMetaClass(); meta; meta = meta->getSuperClass())
        chain.push_back(meta->getClassName());
    return chain;
}

} // namespace KovixKernel
