#include "VuEventDispatcher.h"

#include "VuEvent.h"

namespace Kovix {

VuEventDispatcher::VuEventDispatcher() : _running(false), _paused(false) {}

VuEventDispatcher::~VuEventDispatcher()
{
    stopLoopEvent();
    VuMutexLocker loop(_loopLock);
    // In order, unrun, and outside the queue lock: what an event held may push on release,
    // and what it pushes is released in turn.
    for (;;) {
        std::deque<VuEvent*> unrun;
        {
            VuMutexLocker events(_eventsLock);
            unrun.swap(_events);
        }
        if (unrun.empty())
            break;
        for (VuEvent* event : unrun)
            event->release();
    }
}

void VuEventDispatcher::pushEvent(VuEvent* event)
{
    {
        VuMutexLocker locker(_eventsLock);
        _events.push_back(event);
        event->retain();
    }
    _wakeSemaphore.post();
}

void VuEventDispatcher::handleEvents()
{
    // Held for the whole run, so that the destructor waits for the loop; a scoped hold also
    // lets it go when the thread is cancelled in a wait.
    VuMutexLocker loop(_loopLock);
    if (!_running)
        return;
    do {
        _wakeSemaphore.wait();
        for (;;) {
            VuEvent* event = nullptr;
            {
                VuMutexLocker locker(_eventsLock);
                if (!_running || _events.empty())
                    break;
                // Not paused, the usual case: tested and taken in one hold of the lock.
                if (!_paused) {
                    event = _events.front();
                    _events.pop_front();
                }
            }
            if (event == nullptr) {
                _pauseSemaphore.wait();
                if (!_running) // stopped while paused: the stop comes before the next event
                    break;
                VuMutexLocker locker(_eventsLock);
                event = _events.front();
                _events.pop_front();
            }
            event->execute();
            // Outside the queue lock: the last release of what the event held may log or
            // push to this very loop.
            event->release();
        }
    } while (_running);
}

void VuEventDispatcher::startLoopEvent()
{
    _running = true;
}

void VuEventDispatcher::stopLoopEvent()
{
    bool expected = true;
    if (_running.compare_exchange_strong(expected, false))
        _wakeSemaphore.post();
}

bool VuEventDispatcher::isRunning()
{
    return _running;
}

void VuEventDispatcher::pause()
{
    _paused = true;
}

void VuEventDispatcher::resume()
{
    _paused = false;
    _pauseSemaphore.post();
}

} // namespace Kovix
