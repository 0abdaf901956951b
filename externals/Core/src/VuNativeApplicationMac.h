#pragma once

#include "VuMutex.h"
#include "VuSemaphore.h"
#include "VuThread.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <atomic>

namespace Kovix {

// "SystemEventsRunLoopThread": owns the IOKit notification port and runs the run loop on
// which every later device notification arrives.
class VuNativeApplicationMac : public VuThread
{
public:
    VuNativeApplicationMac();
    ~VuNativeApplicationMac() override;

    void run() override;
    // Takes the port's source out of the run loop and stops it; does not join.
    void stop();

    // Returns once the port and its source are in place, or the thread gave up making them.
    void waitUntilReady();

    CFRunLoopRef eventsLoop() const { return _runLoop; }
    IONotificationPortRef notificationPort() const { return _notificationPort; }

private:
    // Published to the starter and the stopper, _runLoopSource last.
    std::atomic<CFRunLoopRef> _runLoop;
    std::atomic<IONotificationPortRef> _notificationPort;
    std::atomic<CFRunLoopSourceRef> _runLoopSource;
    VuSemaphore _readySemaphore;
    // Held by stop() while it uses the run loop and by the thread when it leaves the run loop,
    // which the run loop does not outlive.
    VuMutex _runLoopLock;
};

} // namespace Kovix
