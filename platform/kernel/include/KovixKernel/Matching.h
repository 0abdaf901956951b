// How drivers come to their devices here: a driver's personality says which nubs it is
// offered; an offered driver is probed and, when it scores the nub, started on it. Services
// that register themselves are handed to the publisher, which makes them visible to user space.
#pragma once

#include <IOKit/IOUserClient.h>
#include <functional>
#include <string>
#include <vector>

namespace KovixKernel {

struct Personality
{
    std::string driverClass;     // class allocated by name and started on the nub
    std::string providerClass;   // class (or superclass) the nub must be an instance of
    std::string matchKey;        // number property the nub must carry ...
    UInt64 matchValue = 0;       // ... with this value; an empty key matches every nub
    std::string userClientClass; // class created when user space opens connection type 0
};

void RegisterPersonality(const Personality& personality);
std::vector<Personality> RegisteredPersonalities();

// Offers the nub to every registered personality whose provider class and property match.
// Each driver whose probe gives a score above 0 is started; the started drivers are returned,
// each with one reference for the caller (keep it until TerminateDriver).
std::vector<IOService*> MatchAndStart(IOService* nub);

// Ends a started driver: every user client on it hears didTerminate and is terminated, then
// the driver is stopped and detached from its nub. The caller's reference is not released.
void TerminateDriver(IOService* driver);

// Opens and closes a user connection the way user space does: initWithTask, attach and start;
// clientClose; clientDied and then clientClose.
IOReturn OpenUserClient(IOService* service, UInt32 type, IOUserClient** client);
void CloseUserClient(IOUserClient* client);
void ClientProcessDied(IOUserClient* client);

// Called by registerService with the registered service.
using ServicePublisher = std::function<void(IOService*)>;
void SetServicePublisher(ServicePublisher publisher);

// The class chain of an object, its own class first ("KovixScsiType00", ..., "OSObject").
std::vector<std::string> ClassChain(const OSObject* object);

} // namespace KovixKernel
