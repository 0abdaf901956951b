#pragma once

#include "VuCallee.h"
#include "VuEvent.h"

#include <tuple>
#include <type_traits>
#include <utility>

namespace Kovix {

// References held on the arguments of a delivery that are framework objects.
template <typename T> void VuRetainArgument(const T& argument)
{
    if (const VuObject* object = VuObject::AsAVuObject(argument))
        object->retain();
}

template <typename T> void VuReleaseArgument(const T& argument)
{
    if (const VuObject* object = VuObject::AsAVuObject(argument))
        object->release();
}

// One delivery of a signal or callback: calls the callee's member with a copy of the
// arguments on the receiver's loop. Arguments that are framework objects are retained from
// construction until the call has returned.
template <typename... Args> class VuSignalEvent : public VuSignalEventBase
{
public:
    VuSignalEvent(VuCallee<Args...>* callee, const Args&... arguments)
        : VuSignalEventBase(callee->receiver()), _callee(callee), _arguments(arguments...), _executed(false)
    {
        _callee->retain();
        (VuRetainArgument(arguments), ...);
    }

    ~VuSignalEvent() override
    {
        // An event that never ran (dropped, or still queued when its loop went) gives back
        // the argument references it took, as a run would have.
        if (!_executed)
            releaseArguments();
        _callee->release();
    }

    void execute() override
    {
        std::apply([this](const auto&... arguments) { _callee->call(arguments...); }, _arguments);
        _executed = true;
        releaseArguments();
    }

    int eventType() override { return sizeof...(Args) == 2 ? 2 : 0; }

private:
    void releaseArguments()
    {
        std::apply([](const auto&... arguments) { (VuReleaseArgument(arguments), ...); }, _arguments);
    }

    VuCallee<Args...>* _callee;
    std::tuple<std::decay_t<Args>...> _arguments;
    bool _executed;
};

template <typename R> using VuSignalEvent0 = VuSignalEvent<>;
template <typename T> using VuSignalEvent1 = VuSignalEvent<T>;
template <typename T1, typename T2> using VuSignalEvent2 = VuSignalEvent<T1, T2>;

} // namespace Kovix
