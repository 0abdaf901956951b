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
class VuDiscoveryObject;
class VuDiscoveryProvider;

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
    // Set once the last reference is gone: its providers then hand it nothing more, since an
    // event built for it now would bring it back to life and run on a destroyed manager.
    std::atomic<bool> _closing;
};

} // namespace Kovix
