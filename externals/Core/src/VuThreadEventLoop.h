#pragma once

#include "VuEventDispatcher.h"
#include "VuThread.h"

#include <IOKit/IOKitLib.h>

#include <string>
#include <vector>

namespace Kovix {

class VuEvent;
class VuThreadEventLoop;

// The reference constant of one matching notification. The strings are the registrant's own
// pointers, handed back as they are.
struct systemEventsContext
{
    VuThreadEventLoop* eventLoop;
    const char* notificationType;
    const char* className;
};

// The callback handed to IOKit for every registration: forwards to the context's loop.
void systemEventsCallbackFunc(void* refCon, io_iterator_t iterator);

// A named thread that runs queued events one at a time, in arrival order: the unit of thread
// affinity. Subclasses register device matching notifications from doRegisterSystemEvents().
class VuThreadEventLoop : public VuThread
{
public:
    explicit VuThreadEventLoop(const std::string& name);
    ~VuThreadEventLoop() override;

    void run() override;
    // Called with firstCall true on the registering thread right after each registration,
    // then with false on the system-events thread. Must empty the iterator every time:
    // IOKit arms a notification only once its iterator has been drained.
    virtual void systemEventsCallback(io_iterator_t iterator, const char* notificationType,
                                      const char* className, bool firstCall);
    virtual void doRegisterSystemEvents();
    virtual void doUnregisterSystemEvents();

    bool start();
    // Does not wait for the thread.
    void stop();
    void pushEvent(VuEvent* event);
    void pause();
    void resume();

    void registerSystemEvents();
    // Removes every registration, so that no notification can reach this loop any more.
    void unregisterSystemEvents();
    void registerIOEvents(const char* className, const char* notificationType);

private:
    void removeNotifications();

    VuEventDispatcher _dispatcher;
    io_iterator_t _iterator;
    std::vector<systemEventsContext*> _contexts;
    // The notification of each registration, released to tear it down.
    std::vector<io_iterator_t> _notifications;
};

} // namespace Kovix
