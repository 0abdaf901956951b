#pragma once

#include "VuCallee.h"
#include "VuSignalEvent.h"

namespace Kovix {

// A callback bound to one receiver and member for its whole life, embedded in its owner. Each
// invoke queues one event on the receiver's loop. One template serves both arities;
// VuAsyncCallback1 and VuAsyncCallback2 name it.
template <typename... Args> class VuAsyncCallbackN
{
public:
    template <class C, class R>
    VuAsyncCallbackN(R* receiver, void (C::*member)(Args...), bool retainReceiver = false)
        : _callee(new VuCallee<Args...>(static_cast<VuObject*>(receiver), static_cast<C*>(receiver), member)),
          _retainReceiver(retainReceiver)
    {
        if (_retainReceiver)
            _callee->receiver()->retain();
    }

    ~VuAsyncCallbackN()
    {
        if (_retainReceiver)
            _callee->receiver()->release();
        _callee->release();
    }

    VuAsyncCallbackN(const VuAsyncCallbackN&) = delete;
    VuAsyncCallbackN& operator=(const VuAsyncCallbackN&) = delete;

    void invoke(const Args&... arguments) const
    {
        (VuRetainArgument(arguments), ...);
        auto event = new VuSignalEvent<Args...>(_callee, arguments...);
        _callee->receiver()->sendEvent(event);
        event->release();
        (VuReleaseArgument(arguments), ...);
    }

private:
    VuCallee<Args...>* _callee;
    bool _retainReceiver;
};

template <typename T> using VuAsyncCallback1 = VuAsyncCallbackN<T>;
template <typename T1, typename T2> using VuAsyncCallback2 = VuAsyncCallbackN<T1, T2>;

} // namespace Kovix
