// Hand-overs that Qt makes inside its own code, which is built without the thread checker: an
// event posted to another thread, and a QThread's end seen through wait() or isRunning(). The
// checker cannot see them, and takes what the receiving thread then reads or frees for a race
// with what the giving thread wrote before. In the thread build they are told to it; in any
// other build these cost nothing.
#pragma once

#include <QCoreApplication>
#include <QThread>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
// A frame of its own that the checker shows: it shows a function of ours only where that function
// calls another of ours, so the post below goes through one more such frame, and no tail call
// leaves either.
#define KOVIX_HANDOFF_FRAME inline __attribute__((noinline))
#define KOVIX_HANDOFF_KEEP_FRAME() asm volatile("" ::: "memory")
#else
#define KOVIX_HANDOFF_FRAME inline
#define KOVIX_HANDOFF_KEEP_FRAME()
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

// Ends `thread`'s event loop, if it runs, and waits for it: what this thread did before is seen by
// the thread's last steps, and what the thread did is seen here after.
inline void quitAndWait(QThread& thread)
{
    if (thread.isRunning()) {
        give(&thread);
        thread.quit();
        thread.wait();
    }
    take(&thread);
}

namespace Detail {

KOVIX_HANDOFF_FRAME void post(QObject* receiver, QEvent* event)
{
    QCoreApplication::postEvent(receiver, event);
    KOVIX_HANDOFF_KEEP_FRAME();
}

} // namespace Detail

// Posts `event` to `receiver`, which lives on another thread; the receiver's event handler takes
// the event. The post grows Qt's list of the receiving thread's events under a lock of Qt's, while
// that thread posts to itself: the thread build's suppressions name this frame for that list.
KOVIX_HANDOFF_FRAME void postEvent(QObject* receiver, QEvent* event)
{
    give(event);
    Detail::post(receiver, event);
    KOVIX_HANDOFF_KEEP_FRAME();
}

} // namespace HandOff
