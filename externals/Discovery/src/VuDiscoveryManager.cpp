/*
 * Keeps the list of objects that discovery providers report and signals each change to the
 * clients. Reports posted through the callbacks pass a gate, which forwards them while the manager
 * exists. A report equal to a listed object refreshes it, and any other is copied, listed and
 * announced. Objects, clients and providers have a lock each, and the object signals are sent with
 * the object lock released. Teardown closes the gate first, then stops providers, disconnects
 * clients and drops the objects.
 */
#include "VuDiscoveryManager.h"

#include <algorithm>

#include "VuApplication.h"
#include "VuDiscoveryClient.h"
#include "VuDiscoveryObject.h"
#include "VuDiscoveryProvider.h"
#include "VuLogger.h"

namespace Kovix {

// The callbacks aim at this separate object instead of the manager, so a report still queued when
// the manager goes finds a null pointer here and is dropped.
VuDiscoveryManagerGate::VuDiscoveryManagerGate(VuDiscoveryManager* manager)
    : _lock(VuMutexModeNormal), _manager(manager)
{
    setThreadAffinity(VuApplication::GetInstance()->mainThread());
}

void VuDiscoveryManagerGate::addObject(const VuDiscoveryObject* object)
{
    // Held for the whole forwarded call, so reports through the gate run one at a time and the
    // manager cannot finish closing in the middle of one.
    VuMutexLocker locker(_lock);
    if (_manager != nullptr)
        _manager->addObject(object);
}

void VuDiscoveryManagerGate::updateObject(const VuDiscoveryObject* object, bool flag)
{
    VuMutexLocker locker(_lock);
    if (_manager != nullptr)
        _manager->updateObject(object, flag);
}

void VuDiscoveryManagerGate::removeObject(const VuDiscoveryObject* object)
{
    VuMutexLocker locker(_lock);
    if (_manager != nullptr)
        _manager->removeObject(object);
}

// Waits for a report in progress, which holds the same lock; once this returns, no report gets
// through the gate to the manager.
void VuDiscoveryManagerGate::close()
{
    VuMutexLocker locker(_lock);
    _manager = nullptr;
}

VuDiscoveryManager::VuDiscoveryManager()
    : _gate(new VuDiscoveryManagerGate(this)),
      _addObjectCallback(_gate, &VuDiscoveryManagerGate::addObject, false),
      _updateObjectCallback(_gate, &VuDiscoveryManagerGate::updateObject, false),
      _removeObjectCallback(_gate, &VuDiscoveryManagerGate::removeObject, false),
      _objectsMutex(VuMutexModeRecursive), _clientsMutex(VuMutexModeNormal),
      _providersMutex(VuMutexModeNormal), _closing(false)
{
    setThreadAffinity(VuApplication::GetInstance()->mainThread());
}

VuDiscoveryManager::~VuDiscoveryManager()
{
    // The providers stopped here report their objects removed to no one, and what they
    // posted before reaches no one either.
    _gate->close();
    _closing = true;
    _providersMutex.lock();
    for (VuDiscoveryProvider* provider : _providers) {
        // Stopped while its manager pointer is still set, so the provider does not lose it while
        // it is running.
        provider->stop();
        provider->setDiscoveryManager(nullptr);
    }
    _providers.clear();
    _providersMutex.unlock();

    _clientsMutex.lock();
    // Works from a copy because removeClient takes the same lock and erases from the member list,
    // which would invalidate a loop over it.
    std::list<VuDiscoveryClient*> clients = _clients;
    _clientsMutex.unlock();
    for (VuDiscoveryClient* client : clients)
        removeClient(client);

    _objectsMutex.lock();
    for (VuDiscoveryObject* object : _objects)
        object->release();
    _objects.clear();
    _objectsMutex.unlock();
    _gate->release();
}

// Objects already listed are not announced to a new client; it hears of later reports only and can
// get the present ones from listObjects.
void VuDiscoveryManager::addClient(VuDiscoveryClient* client)
{
    if (client == nullptr)
        return;
    VuMutexLocker locker(_clientsMutex);
    // A client added twice stays connected once, so the single disconnect of each signal in
    // removeClient matches.
    if (std::find(_clients.begin(), _clients.end(), client) != _clients.end())
        return;
    _clients.push_back(client);
    _appeared.connect(client, &VuDiscoveryClient::objectAppeared);
    _updated.connect(client, &VuDiscoveryClient::objectUpdated);
    _disappeared.connect(client, &VuDiscoveryClient::objectDisappeared);
}

void VuDiscoveryManager::removeClient(VuDiscoveryClient* client)
{
    if (client == nullptr)
        return;
    VuMutexLocker locker(_clientsMutex);
    auto found = std::find(_clients.begin(), _clients.end(), client);
    if (found == _clients.end())
        return;
    _clients.erase(found);
    _appeared.disconnect(client, &VuDiscoveryClient::objectAppeared);
    _updated.disconnect(client, &VuDiscoveryClient::objectUpdated);
    _disappeared.disconnect(client, &VuDiscoveryClient::objectDisappeared);
}

void VuDiscoveryManager::addProvider(VuDiscoveryProvider* provider)
{
    if (provider == nullptr)
        return;
    VuMutexLocker locker(_providersMutex);
    if (std::find(_providers.begin(), _providers.end(), provider) != _providers.end())
        return;
    _providers.push_back(provider);
    // Set before the start, so that reports made while starting have a manager to go to. The
    // providers lock is held throughout, so a provider must not add or remove providers from
    // within start or stop.
    provider->setDiscoveryManager(this);
    provider->start();
}

void VuDiscoveryManager::removeProvider(VuDiscoveryProvider* provider)
{
    VuMutexLocker locker(_providersMutex);
    auto found = std::find(_providers.begin(), _providers.end(), provider);
    if (found == _providers.end())
        return;
    // Unlike in the destructor, the gate is still open here, so removals the provider reports
    // while stopping can reach the list and the clients.
    provider->stop();
    provider->setDiscoveryManager(nullptr);
    _providers.erase(found);
}

static VuLogger* Logger()
{
    return VuApplication::GetInstance()->logger();
}

// Shared by add and update, so the list decides and not the kind of report: an update of an
// unlisted object adds it, and an add of a listed one updates it. Two equal reports in a row give
// one appeared signal and then one updated signal.
static void AddOrUpdate(const VuDiscoveryObject* report, const char* context, VuMutex& mutex,
                        std::list<VuDiscoveryObject*>& objects,
                        const VuSignal1<const VuDiscoveryObject*>& updated,
                        const VuSignal1<const VuDiscoveryObject*>& appeared)
{
    Logger()->debug("Enter in the function.", context);
    if (report == nullptr)
        return;
    mutex.lock();
    for (VuDiscoveryObject* held : objects) {
        if (*held == *report) {
            // The answer is not looked at, so the updated signal goes out whether or not anything
            // changed.
            held->updateFromObject(report);
            mutex.unlock();
            Logger()->info("Send update DiscoveryObject signal.", context);
            updated.sendVuSignal(held);
            return;
        }
    }
    // The reporter keeps its own object. The list owns the copy's reference, which removeObject or
    // the destructor releases.
    VuDiscoveryObject* copy = report->getCopy();
    Logger()->info("Send add DiscoveryObject signal.", context);
    objects.push_back(copy);
    mutex.unlock();
    appeared.sendVuSignal(copy);
}

void VuDiscoveryManager::addObject(const VuDiscoveryObject* object)
{
    AddOrUpdate(object, "VuDiscoveryManager::addObject", _objectsMutex, _objects, _updated, _appeared);
}

// The flag has no effect; both values take the same path.
void VuDiscoveryManager::updateObject(const VuDiscoveryObject* object, bool)
{
    AddOrUpdate(object, "VuDiscoveryManager::updateObject", _objectsMutex, _objects, _updated, _appeared);
}

void VuDiscoveryManager::removeObject(const VuDiscoveryObject* object)
{
    static const char context[] = "VuDiscoveryManager::removeObject";
    Logger()->debug("Enter in the function.", context);
    if (object == nullptr)
        return;
    _objectsMutex.lock();
    // Matches by equality, not by address, since the list holds copies of what was reported. A
    // report that matches nothing ends without a signal.
    auto found = std::find_if(_objects.begin(), _objects.end(),
                              [object](const VuDiscoveryObject* held) { return *held == *object; });
    if (found == _objects.end()) {
        _objectsMutex.unlock();
        return;
    }
    VuDiscoveryObject* held = *found;
    // One entry of the copy per listed entry, duplicates included.
    for (VuDiscoveryProvider* provider : held->getProviders())
        held->removeProvider(provider);
    // Off the list before the signal, so a client that asks the manager from its slot no longer
    // finds the object.
    _objects.erase(found);
    _objectsMutex.unlock();

    Logger()->info("Send remove discoveryobject signal.", context);
    _disappeared.sendVuSignal(held);

    _objectsMutex.lock();
    // The list's reference is kept until the signal has been sent, so the object passed to it is
    // still alive during the send.
    held->release();
    _objectsMutex.unlock();
}

void VuDiscoveryManager::listObjects(std::list<VuDiscoveryObject*>& objects) const
{
    VuMutexLocker locker(_objectsMutex);
    // Copies the pointers without adding references, so a caller that keeps one beyond the
    // object's removal needs a reference of its own.
    objects = _objects;
}

// Answers the end of the list when nothing matches. The iterator outlives the lock taken here; as
// that lock is recursive, a caller already holding it can call this and go on using the iterator
// under it.
std::list<VuDiscoveryObject*>::const_iterator
VuDiscoveryManager::hasObject(const VuDiscoveryObject& object) const
{
    VuMutexLocker locker(_objectsMutex);
    return std::find_if(_objects.begin(), _objects.end(),
                        [&object](const VuDiscoveryObject* held) { return *held == object; });
}

// Looks at serial and type alone and answers the first match, so two devices that differ just in
// entry path, which VuDeviceObject::isEqual tells apart, are the same to this search.
std::list<VuDiscoveryObject*>::const_iterator VuDiscoveryManager::hasObject(const std::string& serial,
                                                                            uint32_t type) const
{
    VuMutexLocker locker(_objectsMutex);
    return std::find_if(_objects.begin(), _objects.end(), [&serial, type](const VuDiscoveryObject* held) {
        return held->serial() == serial && held->type() == type;
    });
}

const char* VuDiscoveryManager::typeName() const
{
    return VuObject::TypeNameText;
}

} // namespace Kovix
