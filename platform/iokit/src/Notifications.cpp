/*
 * Queues registry entries for matching notifications and calls their callbacks from a run-loop
 * source. PublishLocked appends a matching entry to a notification's pending queue; if the
 * notification is armed, FireLocked disarms it, puts it on its port's ready list and signals the
 * source. Deliver then runs the callback, which is expected to drain the queue through
 * NextNotified; finding the queue empty arms the notification again. A new notification starts
 * unarmed, so its caller has to drain the iterator once before callbacks come. Where both are
 * held, a port's dispatch lock is taken before NotifyLock().
 */
#include "Objects.h"

#include <algorithm>
#include <cstring>

namespace KovixIOKit {

namespace {

struct Notification;

// The state of one notification port; the port handle and its run-loop source share it.
struct PortState
{
    CFRunLoopSourceRef source = nullptr;
    // Held while a callback runs, so that ending a notification waits for its callback.
    std::recursive_mutex dispatch;
    // Guarded by NotifyLock(): notifications to deliver, in the order they fired.
    std::deque<std::weak_ptr<Notification>> ready;
    // Set once, by IONotificationPortDestroy. FireLocked checks it before it signals source, which
    // is released soon afterwards.
    bool destroyed = false;
};

// The iterator that IOServiceAddMatchingNotification hands out. User references on its handle keep
// it alive; the ready list and AllNotifications() refer to it weakly.
struct Notification : Object
{
    static constexpr Kind kKind = Kind::Notification;
    const char* className() const override { return "IOIterator"; }
    Kind kind() const override { return kKind; }
    void lastUserReferenceGone() override;

    std::shared_ptr<PortState> port;
    bool terminate = false;
    std::string matchClass;
    IOServiceMatchingCallback callback = nullptr;
    void* refcon = nullptr;
    // Guarded by NotifyLock().
    std::deque<std::shared_ptr<Entry>> pending;
    bool armed = false;
    bool ended = false;
};

// Guards the notifications' queues and flags and the ports' ready lists. Taken after
// RegistryLock() (exclusive or shared) when both are needed.
std::mutex& NotifyLock()
{
    static std::mutex lock;
    return lock;
}

// Guarded by NotifyLock().
std::vector<std::weak_ptr<Notification>>& AllNotifications()
{
    static std::vector<std::weak_ptr<Notification>> all;
    return all;
}

// Under NotifyLock().
void FireLocked(const std::shared_ptr<Notification>& notification)
{
    // Three matches on an armed notification make one callback: the first clears armed, and the
    // other two wait in pending for that callback to collect.
    if (!notification->armed || notification->ended || notification->port->destroyed)
        return;
    notification->armed = false;
    notification->port->ready.push_back(notification);
    CFRunLoopSourceSignal(notification->port->source);
}

// Clearing the queue also drops its references on the entries. NextNotified does not arm an ended
// notification, so this is final.
void EndLocked(Notification& notification)
{
    notification.ended = true;
    notification.pending.clear();
}

void Notification::lastUserReferenceGone()
{
    // Waits for a callback running on another thread, so refcon is out of use once the last
    // release returns. The lock is recursive, so a callback can release its own notification.
    std::lock_guard<std::recursive_mutex> dispatching(port->dispatch);
    std::lock_guard<std::mutex> guard(NotifyLock());
    EndLocked(*this);
}

// The port source's perform callback, on the run loop's thread.
void Deliver(void* info)
{
    // A copy of its own, because the callback may destroy the port, and with it the box that info
    // points to.
    const std::shared_ptr<PortState> port = *static_cast<std::shared_ptr<PortState>*>(info);
    // Signals sent before the source runs merge into one perform call, so a single run has to
    // empty the whole ready list.
    for (;;) {
        std::shared_ptr<Notification> notification;
        {
            std::lock_guard<std::mutex> guard(NotifyLock());
            if (port->ready.empty())
                return;
            notification = port->ready.front().lock();
            port->ready.pop_front();
        }
        if (!notification)
            continue;
        std::lock_guard<std::recursive_mutex> dispatching(port->dispatch);
        {
            std::lock_guard<std::mutex> guard(NotifyLock());
            // The notification may have ended while this thread waited for the dispatch lock.
            if (notification->ended)
                continue;
        }
        // NotifyLock() is free here because the callback calls IOIteratorNext, which takes it and
        // would otherwise deadlock.
        notification->callback(notification->refcon, notification->handle);
    }
}

void ReleaseBox(const void* info)
{
    delete static_cast<const std::shared_ptr<PortState>*>(info);
}

} // namespace

void PublishLocked(const std::vector<std::shared_ptr<Entry>>& entries, bool terminated)
{
    if (entries.empty())
        return;
    std::lock_guard<std::mutex> guard(NotifyLock());
    auto& all = AllNotifications();
    all.erase(std::remove_if(all.begin(), all.end(), [](const auto& n) { return n.expired(); }), all.end());
    for (const auto& entry : entries) {
        for (const auto& weak : all) {
            const auto notification = weak.lock();
            if (!notification || notification->ended || notification->terminate != terminated ||
                !entry->conformsTo(notification->matchClass))
                continue;
            notification->pending.push_back(entry);
            FireLocked(notification);
        }
    }
}

// The cast is unchecked, so the caller must have tested the kind, as IOIteratorNext does. With an
// empty queue entry stays null, and Give turns that into IO_OBJECT_NULL.
io_object_t NextNotified(const std::shared_ptr<Object>& object)
{
    const auto notification = std::static_pointer_cast<Notification>(object);
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> guard(NotifyLock());
        if (notification->pending.empty()) {
            // Emptied: the next match calls the callback again.
            notification->armed = !notification->ended;
        } else {
            entry = notification->pending.front();
            notification->pending.pop_front();
        }
    }
    return Give(entry);
}

} // namespace KovixIOKit

using namespace KovixIOKit;

// The queues are examined under NotifyLock(), the dispatch locks after it is released, since
// taking them inside would reverse the lock order. A port that is busy on another thread makes the
// answer false at once, without waiting.
bool KovixPlatform::NotificationsIdle()
{
    std::vector<std::shared_ptr<Notification>> live;
    {
        std::lock_guard<std::mutex> guard(NotifyLock());
        for (const auto& weak : AllNotifications()) {
            const auto notification = weak.lock();
            if (!notification || notification->ended || notification->port->destroyed)
                continue;
            if (!notification->pending.empty() || !notification->port->ready.empty())
                return false;
            live.push_back(notification);
        }
    }
    // A callback holds its port's dispatch lock while it runs, its last service taken or not.
    for (const auto& notification : live) {
        std::unique_lock<std::recursive_mutex> dispatching(notification->port->dispatch, std::try_to_lock);
        if (!dispatching.owns_lock())
            return false;
    }
    return true;
}

struct IONotificationPort
{
    std::shared_ptr<PortState> state;
};

IONotificationPortRef IONotificationPortCreate(mach_port_t)
{
    auto* port = new IONotificationPort{std::make_shared<PortState>()};
    CFRunLoopSourceContext context{};
    // The source's context carries a plain pointer, so a shared_ptr on the heap keeps the state
    // alive for as long as the source may use it. ReleaseBox frees it when the source lets go of
    // its context.
    context.info = new std::shared_ptr<PortState>(port->state);
    context.release = ReleaseBox;
    context.perform = Deliver;
    port->state->source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
    return port;
}

void IONotificationPortDestroy(IONotificationPortRef notify)
{
    if (notify == nullptr)
        return;
    const auto state = notify->state;
    {
        // Lets a callback on another thread finish before the port's notifications end.
        std::lock_guard<std::recursive_mutex> dispatching(state->dispatch);
        std::lock_guard<std::mutex> guard(NotifyLock());
        state->destroyed = true;
        state->ready.clear();
        for (const auto& weak : AllNotifications()) {
            const auto notification = weak.lock();
            if (notification && notification->port == state)
                EndLocked(*notification);
        }
    }
    CFRunLoopSourceInvalidate(state->source);
    CFRelease(state->source);
    delete notify;
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify)
{
    // The port keeps the reference: a caller that needs the source beyond
    // IONotificationPortDestroy must retain it.
    return notify == nullptr ? nullptr : notify->state->source;
}

kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort,
                                               const io_name_t notificationType, CFDictionaryRef matching,
                                               IOServiceMatchingCallback callback, void* refCon,
                                               io_iterator_t* notification)
{
    std::string className;
    if (matching != nullptr) {
        const auto name =
            static_cast<CFStringRef>(CFDictionaryGetValue(matching, CFSTR(kIOProviderClassKey)));
        if (CFGetTypeID(name) == CFStringGetTypeID())
            className = CFStringGetCStringPtr(name, kCFStringEncodingUTF8);
        // The call consumes the caller's reference on matching, also when the checks below refuse
        // the arguments. className is a copy and outlives it.
        CFRelease(matching);
    }
    if (notifyPort == nullptr || notificationType == nullptr || callback == nullptr ||
        notification == nullptr || className.empty())
        return kIOReturnBadArgument;
    const std::string type(notificationType);
    // The four other accepted types behave alike: each hears of arrivals and starts with what is
    // already published.
    const bool terminate = type == kIOTerminatedNotification;
    if (!terminate && type != kIOFirstMatchNotification && type != kIOMatchedNotification &&
        type != kIOFirstPublishNotification && type != kIOPublishNotification)
        return kIOReturnBadArgument;

    auto made = std::make_shared<Notification>();
    made->port = notifyPort->state;
    made->terminate = terminate;
    made->matchClass = className;
    made->callback = callback;
    made->refcon = refCon;
    {
        // The registry lock spans both the snapshot and the registration. An entry published by
        // another thread is therefore either in the snapshot or queued by PublishLocked, not
        // missed or listed twice.
        RegistryReading registry(RegistryLock());
        std::lock_guard<std::mutex> guard(NotifyLock());
        if (!terminate) {
            const auto published = PublishedLocked(className);
            made->pending.insert(made->pending.end(), published->begin(), published->end());
        }
        AllNotifications().push_back(made);
    }
    *notification = Give(made);
    return KERN_SUCCESS;
}
