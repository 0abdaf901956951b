#include "VuDiscoveryProvider.h"

#include "VuApplication.h"
#include "VuAssert.h"
#include "VuDiscoveryManager.h"
#include "VuDiscoveryObject.h"
#include "VuEvent.h"
#include "VuLogger.h"
#include "VuSemaphore.h"

namespace Kovix {

static const char SourceFile[] = "externals/Discovery/src/VuDiscoveryProvider";

VuDiscoveryProvider::VuDiscoveryProvider(const std::string& name)
    : VuThreadEventLoop(name), _manager(nullptr), _objectsMutex(VuMutexModeNormal), _started(false),
      _postLock(VuMutexModeNormal), _accepting(true), _loopCancelled(false)
{
}

VuDiscoveryProvider::~VuDiscoveryProvider()
{
    _objectsMutex.lock();
    for (VuDiscoveryObject* object : _objects)
        object->release();
    _objects.clear();
    _objectsMutex.unlock();
}

bool VuDiscoveryProvider::start()
{
    // The list is handed over and the pushes switched on in one hold of the list lock, before
    // any handler can run: each object then reaches the manager exactly once.
    _objectsMutex.lock();
    if (managerAccepts()) {
        for (VuDiscoveryObject* object : _objects)
            _manager->_addObjectCallback.invoke(object);
    }
    _started = true;
    _objectsMutex.unlock();
    acceptPosts();
    _loopCancelled = false;
    bool running = VuThreadEventLoop::start();
    VuApplication::GetInstance()->logger()->info("Start the provider.", "VuDiscoveryProvider::start");
    return running;
}

namespace {

// Runs on a loop once everything queued before it has run.
class VuBarrierEvent : public VuEvent
{
public:
    void execute() override { _passed.post(); }
    int eventType() override { return 0; }
    void wait() const { _passed.wait(); }

private:
    VuSemaphore _passed;
};

} // namespace

void VuDiscoveryProvider::stop()
{
    _objectsMutex.lock();
    _started = false;
    if (managerAccepts()) {
        for (VuDiscoveryObject* object : _objects)
            _manager->_removeObjectCallback.invoke(object);
    }
    _objectsMutex.unlock();
    // An event left in the queue of an ended loop holds its receiver, this provider, for good.
    // So a stopped provider stops hearing the registry (this waits for a notification in
    // progress; a new start needs its notifications registered again), and the loop runs
    // what is already queued before it ends; once stopped, the handlers post nothing more.
    unregisterSystemEvents();
    // What a notification in progress posted is queued by now; a partition's removal post is
    // refused from here on, so that nothing lands behind the loop's last event.
    refusePosts();
    if (isRunning() && !isCurrentThread() && !_loopCancelled) {
        auto* barrier = new VuBarrierEvent();
        pushEvent(barrier);
        barrier->wait();
        barrier->release();
    }
    VuThreadEventLoop::stop();
    join();
}

void VuDiscoveryProvider::refusePosts()
{
    VuMutexLocker locker(_postLock);
    _accepting = false;
}

void VuDiscoveryProvider::acceptPosts()
{
    VuMutexLocker locker(_postLock);
    _accepting = true;
}

VuDiscoveryObject*
VuDiscoveryProvider::takeListed(const std::function<bool(const VuDiscoveryObject*)>& matches)
{
    VuMutexLocker locker(_objectsMutex);
    for (auto it = _objects.begin(); it != _objects.end(); ++it) {
        if (matches(*it)) {
            VuDiscoveryObject* listed = *it;
            _objects.erase(it);
            return listed;
        }
    }
    return nullptr;
}

void VuDiscoveryProvider::setDiscoveryManager(VuDiscoveryManager* manager)
{
    _manager = manager;
}

bool VuDiscoveryProvider::managerAccepts() const
{
    return _manager != nullptr && !_manager->_closing;
}

bool VuDiscoveryProvider::managerIsSet(int line)
{
    if (VU_CHECK(_manager, SourceFile, line, "The VuManager is not set."))
        return true;
    _loopCancelled = true;
    VuThread::abort();
    return false;
}

void VuDiscoveryProvider::pushNewObjectToManager(const VuDiscoveryObject* object)
{
    if (!_started || !managerIsSet(75) || _manager->_closing)
        return;
    VuApplication::GetInstance()->logger()->info("Push new Discoveryobject to manager.",
                                                 "VuDiscoveryProvider::pushNewObjectToManager");
    _manager->_addObjectCallback.invoke(object);
}

void VuDiscoveryProvider::pushUpdateObjectToManager(const VuDiscoveryObject* object, bool flag)
{
    if (!_started || !managerIsSet(84) || _manager->_closing)
        return;
    VuApplication::GetInstance()->logger()->info("Push updated Discoveryobject to manager.",
                                                 "VuDiscoveryProvider::pushUpdateObjectToManager");
    _manager->_updateObjectCallback.invoke(object, flag);
}

void VuDiscoveryProvider::pushRemoveObjectToManager(const VuDiscoveryObject* object)
{
    if (!_started || !managerIsSet(93) || _manager->_closing)
        return;
    VuApplication::GetInstance()->logger()->info("Push removed Discoveryobject to manager.",
                                                 "VuDiscoveryProvider::pushRemoveObjectToManager");
    _manager->_removeObjectCallback.invoke(object);
}

} // namespace Kovix
