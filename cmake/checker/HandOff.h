// Hand-overs that Qt makes inside its own code, which is built without the thread checker: an
// event posted to another thread, and a QThread's end seen through wait() or isRunning(). The
// checker cannot see them, and takes what the receiving thread then reads or frees for a race
// with what the giving thread wrote before. In the thread build they are told to it; in any
// other build these cost nothing.
#pragma once

#include <QCoreApplication>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define KOVIX_HANDOFF_FRAME inline __attribute__((noinline))
#else
#define KOVIX_HANDOFF_FRAME inline
#endif

namespace HandOff {

// What this thread did so far is seen by the thread that takes `object` later.
inline void give(const void* object)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(object));
#else
    (void)object;
#endif
}

// This thread now sees what the last thread that gave `object` did before.
inline void take(const void* object)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(object));
#else
    (void)object;
#endif
}

// Posts `event` to `receiver`, which lives on another thread; the receiver's event handler takes
// the event. Qt's list of posted events, which the post grows, is guarded by a lock of Qt's that
// the checker cannot see: the thread build's suppressions name this frame for that list alone.
KOVIX_HANDOFF_FRAME void postEvent(QObject* receiver, QEvent* event)
{
    give(event);
    QCoreApplication::postEvent(receiver, event);
#if defined(__SANITIZE_THREAD__)
    asm volatile("" ::: "memory"); // keeps this frame under the post: no tail call
#endif
}

} // namespace HandOff
