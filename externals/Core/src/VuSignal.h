#pragma once

#include "VuCallee.h"
#include "VuMutex.h"
#include "VuSignalEvent.h"

#include <list>

namespace Kovix {

// What a signal offers its receivers: their destructor takes them out of it.
class VuSignal
{
public:
    virtual void disconnectMe(const void* receiver) = 0;
    virtual ~VuSignal() = default;
};

// A signal: every send queues one event per connected receiver on the receiver's own loop,
// in connection order; a receiver is never called inside the send. One template serves every
// arity; VuSignal0<void> and VuSignal1 name it.
template <typename... Args> class VuSignalN : public VuSignal
{
public:
    VuSignalN() = default;
    VuSignalN(const VuSignalN&) = delete;
    VuSignalN& operator=(const VuSignalN&) = delete;

    ~VuSignalN() override
    {
        VuMutexLocker locker(_lock);
        for (VuCallee<Args...>* callee : _callees) {
            callee->receiver()->removeConnection(this);
            callee->release();
        }
        _callees.clear();
    }

    // No duplicate check: a second connect of the same pair delivers every send twice. The
    // receiver is not retained.
    template <class C, class R> void connect(R* receiver, void (C::*member)(Args...))
    {
        VuObject* receiverObject = receiver;
        auto callee = new VuCallee<Args...>(receiverObject, static_cast<C*>(receiver), member);
        VuMutexLocker locker(_lock);
        _callees.push_back(callee);
        receiverObject->registerConnection(this);
    }

    template <class C, class R> void disconnect(R* receiver, void (C::*member)(Args...))
    {
        const C* object = static_cast<const C*>(receiver);
        VuMutexLocker locker(_lock);
        for (auto it = _callees.begin(); it != _callees.end(); ++it) {
            if ((*it)->isBoundTo(object, member)) {
                VuCallee<Args...>* callee = *it;
                callee->receiver()->removeConnection(this);
                _callees.erase(it);
                callee->release();
                return;
            }
        }
    }

    void sendVuSignal(const Args&... arguments) const
    {
        VuMutexLocker locker(_lock);
        for (VuCallee<Args...>* callee : _callees) {
            auto event = new VuSignalEvent<Args...>(callee, arguments...);
            callee->receiver()->sendEvent(event);
            event->release();
        }
    }

    // Called by a receiver's destructor, which empties its own connection list itself.
    void disconnectMe(const void* receiver) override
    {
        VuMutexLocker locker(_lock);
        for (auto it = _callees.begin(); it != _callees.end();) {
            if (static_cast<const void*>((*it)->receiver()) == receiver) {
                (*it)->release();
                it = _callees.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    VuMutex _lock;
    std::list<VuCallee<Args...>*> _callees;
};

template <typename R> using VuSignal0 = VuSignalN<>;
template <typename T> using VuSignal1 = VuSignalN<T>;

} // namespace Kovix
