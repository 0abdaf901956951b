// An event-loop thread that turns device notifications into discovery objects, keeps the
// objects it knows and pushes new, updated and removed ones to its manager.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <string>

#include "VuMutex.h"
#include "VuObject.h"
#include "VuThreadEventLoop.h"

namespace Kovix {

class VuDiscoveryManager;
class VuDiscoveryObject;

class VuDiscoveryProvider : public VuThreadEventLoop
{
public:
    explicit VuDiscoveryProvider(const std::string& name);
    // Releases the objects still listed; the loop's destructor ends the thread.
    ~VuDiscoveryProvider() override;

    // Hands every listed object to the manager as new, then runs the loop.
    virtual bool start();
    // Hands every listed object to the manager as removed, removes the notification
    // registrations, lets the loop run what is queued, then stops and joins it.
    virtual void stop();

    void setDiscoveryManager(VuDiscoveryManager* manager);

    // Dropped unless started.
    void pushNewObjectToManager(const VuDiscoveryObject* object);
    void pushUpdateObjectToManager(const VuDiscoveryObject* object, bool flag);
    void pushRemoveObjectToManager(const VuDiscoveryObject* object);

protected:
    // Runs `post`, which queues on this provider's loop an event carrying the reference of
    // `argument`, unless the provider is stopping or being destroyed: the reference is then
    // given back instead. An event built for a provider whose last reference is gone would
    // bring it back to life and outlive it in its loop.
    template <typename Post> void postToLoop(const VuObject* argument, Post post)
    {
        VuMutexLocker locker(_postLock);
        if (_accepting)
            post();
        else
            argument->release();
    }
    // Once this returns, postToLoop queues nothing more until the next start or registration.
    void refusePosts();
    void acceptPosts();

    // Unlinks the first listed object that `matches`; its reference passes to the caller.
    // Null when none matches.
    VuDiscoveryObject* takeListed(const std::function<bool(const VuDiscoveryObject*)>& matches);

    VuDiscoveryManager* _manager;
    // One reference each.
    std::list<VuDiscoveryObject*> _objects;
    VuMutex _objectsMutex;
    std::atomic<bool> _started;

private:
    // Taken alone, or inside the notification callback and the partitions' removal posts;
    // guards _accepting.
    VuMutex _postLock;
    bool _accepting;
    // Set when a push without manager cancelled the loop's thread: no event runs there again.
    std::atomic<bool> _loopCancelled;

    bool managerIsSet(int line);
    // A manager is set and is not being destroyed.
    bool managerAccepts() const;
};

} // namespace Kovix
