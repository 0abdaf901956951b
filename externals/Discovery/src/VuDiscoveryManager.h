// Keeps one copy of every object its providers report, merges later reports into it and
// signals its clients with that copy. Lives on the framework main loop.
#pragma once

#include <atomic>
#include <list>

#include "VuAsyncCallback.h"
#include "VuMutex.h"
#include "VuObject.h"
#include "VuSignal.h"

namespace Kovix {

class VuDiscoveryClient;
class VuDiscoveryManager;
class VuDiscoveryObject;
class VuDiscoveryProvider;

// What the providers' callbacks reach, on the framework main loop: the events in flight hold
// it and not the manager, so that the manager goes at its owner's last release, whatever is
// still on its way, and what arrives afterwards reaches nobody.
class VuDiscoveryManagerGate : public VuObject
{
public:
    explicit VuDiscoveryManagerGate(VuDiscoveryManager* manager);
    void addObject(const VuDiscoveryObject* object);
    void updateObject(const VuDiscoveryObject* object, bool flag);
    void removeObject(const VuDiscoveryObject* object);
    // Waits for a call in progress; nothing reaches the manager afterwards. Not from inside
    // one of its calls.
    void close();

private:
    // Taken before the manager's locks.
    VuMutex _lock;
    VuDiscoveryManager* _manager;
};

class VuDiscoveryManager : public VuObject
{
    friend class VuDiscoveryProvider;

public:
    VuDiscoveryManager();
    ~VuDiscoveryManager() override;
    VuDiscoveryManager(const VuDiscoveryManager&) = delete;
    VuDiscoveryManager& operator=(const VuDiscoveryManager&) = delete;

    void addClient(VuDiscoveryClient* client);
    void removeClient(VuDiscoveryClient* client);
    // Starts the provider.
    void addProvider(VuDiscoveryProvider* provider);
    // Stops the provider.
    void removeProvider(VuDiscoveryProvider* provider);

    // Callback targets, on the framework main loop.
    void addObject(const VuDiscoveryObject* object);
    void updateObject(const VuDiscoveryObject* object, bool flag);
    void removeObject(const VuDiscoveryObject* object);

    // Plain pointers without references.
    void listObjects(std::list<VuDiscoveryObject*>& objects) const;
    std::list<VuDiscoveryObject*>::const_iterator hasObject(const VuDiscoveryObject& object) const;
    std::list<VuDiscoveryObject*>::const_iterator hasObject(const std::string& serial, uint32_t type) const;
    const char* typeName() const override;

private:
    // One reference, held until the manager goes.
    VuDiscoveryManagerGate* _gate;
    VuAsyncCallback1<const VuDiscoveryObject*> _addObjectCallback;
    VuAsyncCallback2<const VuDiscoveryObject*, bool> _updateObjectCallback;
    VuAsyncCallback1<const VuDiscoveryObject*> _removeObjectCallback;
    std::list<VuDiscoveryObject*> _objects;
    VuMutex _objectsMutex;
    std::list<VuDiscoveryClient*> _clients;
    VuMutex _clientsMutex;
    std::list<VuDiscoveryProvider*> _providers;
    VuMutex _providersMutex;
    VuSignal1<const VuDiscoveryObject*> _appeared;
    VuSignal1<const VuDiscoveryObject*> _updated;
    VuSignal1<const VuDiscoveryObject*> _disappeared;
    // Set once the last reference is gone: its providers then hand it nothing more.
    std::atomic<bool> _closing;
};

} // namespace Kovix
