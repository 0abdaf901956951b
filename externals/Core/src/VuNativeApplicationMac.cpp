#include "VuNativeApplicationMac.h"

#include "VuAssert.h"

namespace Kovix {

namespace {
const char kFile[] = "externals/Core/src/VuNativeApplicationMac";
}

VuNativeApplicationMac::VuNativeApplicationMac()
    : VuThread("SystemEventsRunLoopThread"), _runLoop(nullptr), _notificationPort(nullptr),
      _runLoopSource(nullptr)
{
}

VuNativeApplicationMac::~VuNativeApplicationMac() = default;

void VuNativeApplicationMac::run()
{
    if (_notificationPort.load() == nullptr)
        _notificationPort = IONotificationPortCreate(kIOMasterPortDefault);
    if (!VU_CHECK(_notificationPort != NULL, kFile, 37, "*** Error: Couldn't create notification port")) {
        _readySemaphore.post();
        abort();
        return;
    }
    CFRunLoopSourceRef sourceRef = IONotificationPortGetRunLoopSource(_notificationPort);
    if (!VU_CHECK(sourceRef != NULL, kFile, 41, "*** Error: Couldn't create runloop source")) {
        _readySemaphore.post();
        abort();
        return;
    }
    _runLoop = CFRunLoopGetCurrent();
    CFRunLoopAddSource(_runLoop, sourceRef, kCFRunLoopDefaultMode);
    _runLoopSource = sourceRef;
    _readySemaphore.post();
    CFRunLoopRun();
    VuMutexLocker locker(_runLoopLock);
    _runLoopSource = nullptr;
    _runLoop = nullptr;
}

void VuNativeApplicationMac::stop()
{
    // Gives a thread that is still setting up its run loop a moment; one that is not running
    // (never started, or already gone) has nothing to wait for.
    for (int attempt = 0; attempt < 10 && _runLoopSource.load() == nullptr && isRunning(); ++attempt)
        MSleep(5);
    VuMutexLocker locker(_runLoopLock);
    CFRunLoopRef runLoop = _runLoop.exchange(nullptr);
    if (runLoop != nullptr) {
        CFRunLoopSourceRef source = _runLoopSource.exchange(nullptr);
        if (source != nullptr)
            CFRunLoopRemoveSource(runLoop, source, kCFRunLoopDefaultMode);
        CFRunLoopStop(runLoop);
    }
}

void VuNativeApplicationMac::waitUntilReady()
{
    _readySemaphore.wait();
    // Later callers return at once as well.
    _readySemaphore.post();
}

} // namespace Kovix
