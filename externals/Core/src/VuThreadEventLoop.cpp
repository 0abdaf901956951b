#include "VuThreadEventLoop.h"

#include "VuApplication.h"
#include "VuAssert.h"

namespace Kovix {

namespace {
const char kFile[] = "externals/Core/src/VuThreadEventLoop";
}

void systemEventsCallbackFunc(void* refCon, io_iterator_t iterator)
{
    systemEventsContext* contextStruct = static_cast<systemEventsContext*>(refCon);
    VU_ASSERT(contextStruct != NULL, kFile, 31, "*** Error:systemEventsCallbackFunc : context is NULL");
    contextStruct->eventLoop->systemEventsCallback(iterator, contextStruct->notificationType,
                                                   contextStruct->className, false);
}

VuThreadEventLoop::VuThreadEventLoop(const std::string& name) : VuThread(name), _iterator(0) {}

VuThreadEventLoop::~VuThreadEventLoop()
{
    _dispatcher.stopLoopEvent();
    // Once its notification is released, IOKit neither runs nor will run a callback for it,
    // so nothing can reach this loop any more and the contexts may go.
    removeNotifications();
    for (systemEventsContext* context : _contexts)
        delete context;
    _contexts.clear();
    // start() returns before the loop thread has reached the dispatcher: the thread is waited
    // for here, so that the dispatcher, destroyed next, is never used after it is gone.
    join();
}

void VuThreadEventLoop::run()
{
    _dispatcher.handleEvents();
}

// These three do nothing by default, so a loop without device events need not override them.
void VuThreadEventLoop::systemEventsCallback(io_iterator_t, const char*, const char*, bool) {}

void VuThreadEventLoop::doRegisterSystemEvents() {}

void VuThreadEventLoop::doUnregisterSystemEvents() {}

// Hides the base start(), which is not virtual, so call it through this type. The dispatcher is
// started first so that run() cannot enter handleEvents() ahead of it.
bool VuThreadEventLoop::start()
{
    _dispatcher.startLoopEvent();
    return VuThread::start();
}

void VuThreadEventLoop::stop()
{
    _dispatcher.stopLoopEvent();
}

void VuThreadEventLoop::pushEvent(VuEvent* event)
{
    _dispatcher.pushEvent(event);
}

void VuThreadEventLoop::pause()
{
    _dispatcher.pause();
}

void VuThreadEventLoop::resume()
{
    _dispatcher.resume();
}

void VuThreadEventLoop::registerSystemEvents()
{
    doRegisterSystemEvents();
}

void VuThreadEventLoop::unregisterSystemEvents()
{
    doUnregisterSystemEvents();
    // Goes before the deletes, as a live notification could still hand a context to the callback.
    removeNotifications();
    for (systemEventsContext* context : _contexts)
        delete context;
    _contexts.clear();
}

void VuThreadEventLoop::registerIOEvents(const char* className, const char* notificationType)
{
    _iterator = 0;
    // The two strings are not copied and must stay valid for as long as the registration does.
    systemEventsContext* context = new systemEventsContext{this, notificationType, className};

    VuApplication* application = VuApplication::GetInstance();
    IONotificationPortRef notificationPort =
        application != nullptr ? application->notificationPort() : nullptr;
    if (!VU_CHECK(notificationPort != NULL, kFile, 152,
                  "*** Error: registerIOEvents : notification port is NULL")) {
        // IOKit has not seen this context yet and the list does not hold it, so it is freed here.
        delete context;
        abort();
        return;
    }

    // The call consumes the dictionary made by IOServiceMatching, so it is not released here.
    kern_return_t result =
        IOServiceAddMatchingNotification(notificationPort, notificationType, IOServiceMatching(className),
                                         systemEventsCallbackFunc, context, &_iterator);
    if (result != KERN_SUCCESS || _iterator == 0) {
        VU_CHECK(false, kFile, 164, "*** Error: Couldn't add matching notification for device apparition");
        abort();
    } else {
        _notifications.push_back(_iterator);
        // Devices already present are waiting in the iterator and cause no callback of their own;
        // this first call handles them and, by draining the iterator, arms the notification.
        systemEventsCallback(_iterator, notificationType, className, true);
    }
    // Kept after a failed add too, so teardown frees it with the rest.
    _contexts.push_back(context);
}

void VuThreadEventLoop::removeNotifications()
{
    for (io_iterator_t notification : _notifications)
        IOObjectRelease(notification);
    // Emptied so that the destructor does not release the same iterators again after
    // unregisterSystemEvents().
    _notifications.clear();
}

} // namespace Kovix
