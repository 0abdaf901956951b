#pragma once

#include "VuMutex.h"
#include "VuSemaphore.h"

#include <atomic>
#include <deque>

namespace Kovix {

class VuEvent;

// The queue of one event loop and the loop that runs it: events run one at a time, in the
// order pushed, with no lock of the dispatcher held, so a handler may push freely.
class VuEventDispatcher
{
public:
    VuEventDispatcher();
    // Waits until the loop has left handleEvents, then releases what is still queued, unrun.
    virtual ~VuEventDispatcher();
    VuEventDispatcher(const VuEventDispatcher&) = delete;
    VuEventDispatcher& operator=(const VuEventDispatcher&) = delete;

    // Takes a reference of its own on the event.
    void pushEvent(VuEvent* event);
    // The loop; returns once stopped.
    void handleEvents();
    void startLoopEvent();
    // The running event completes; no further event runs.
    void stopLoopEvent();
    bool isRunning();
    void pause();
    void resume();

private:
    VuMutex _eventsLock;
    std::deque<VuEvent*> _events; // first in, first out; one reference each
    VuSemaphore _wakeSemaphore;
    std::atomic<bool> _running;
    std::atomic<bool> _paused;
    VuMutex _loopLock;
    VuSemaphore _pauseSemaphore;
};

} // namespace Kovix
