/*
 * Runs per-thread loops that perform signalled sources. Signalling a source sets its flag and
 * wakes the loops it belongs to; CFRunLoopRunInMode, on the loop's own thread, finds the flag,
 * clears it and calls the source's perform callback. Loops and sources point at each other: a
 * loop's list holds references, while a source's list of loops is plain back pointers that must be
 * cut before a loop dies. The schedule and cancel callbacks also run after the lock is dropped,
 * since they may call back into these functions.
 */
#include "CFObject.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

// One lock for all run loops and sources: membership, signalled flags and stop requests change
// rarely and briefly, and a single lock leaves no lock order to get wrong. Perform callbacks
// always run without it.
static std::mutex& Lock()
{
    static std::mutex lock;
    return lock;
}

struct __CFRunLoopSource : __CFObject
{
    explicit __CFRunLoopSource(const CFRunLoopSourceContext& context)
        : __CFObject(KovixCF::RunLoopSourceType), context(context)
    {
        // Whatever retain returns replaces info, so perform and the final release get that pointer
        // even if it differs from the one passed in.
        if (context.retain != nullptr)
            this->context.info = const_cast<void*>(context.retain(context.info));
    }
    ~__CFRunLoopSource() override
    {
        if (context.release != nullptr)
            context.release(context.info);
    }
    CFRunLoopSourceContext context;
    // Guarded by Lock().
    bool signalled = false;
    // Once false it stays false: adding and signalling then do nothing, and a pending signal is
    // skipped.
    bool valid = true;
    // Back pointers that hold no reference. CFRunLoopSourceSignal wakes each loop listed here.
    std::vector<CFRunLoopRef> loops;
};

struct __CFRunLoop : __CFObject
{
    __CFRunLoop() : __CFObject(KovixCF::RunLoopType) {}
    // Guarded by Lock(); each source holds one reference.
    std::vector<CFRunLoopSourceRef> sources;
    // Stays set until a run consumes it, so a stop sent before the run starts still ends that run.
    bool stopRequested = false;
    // Remembers a wake sent while the loop is busy, when a bare notification would find nobody
    // waiting.
    bool wakeRequested = false;
    bool waiting = false;
    std::condition_variable wake;
};

namespace {

// The calling thread's run loop, released when the thread ends.
struct CurrentLoop
{
    CFRunLoopRef loop = nullptr;
    ~CurrentLoop()
    {
        if (loop == nullptr)
            return;
        // The sources are moved out under the lock but released after it, because the last release
        // runs the context's release callback, and Lock() is not recursive.
        std::vector<CFRunLoopSourceRef> sources;
        {
            std::lock_guard<std::mutex> guard(Lock());
            sources.swap(loop->sources);
            for (CFRunLoopSourceRef source : sources) {
                auto& loops = source->loops;
                loops.erase(std::remove(loops.begin(), loops.end(), loop), loops.end());
            }
        }
        for (CFRunLoopSourceRef source : sources)
            CFRelease(source);
        CFRelease(loop);
    }
};

thread_local CurrentLoop currentLoop;

// The caller must hold Lock(). The waiting loop tests the flag under the same lock, so a wake
// cannot slip in between its test and its sleep.
void WakeLocked(CFRunLoopRef loop)
{
    loop->wakeRequested = true;
    loop->wake.notify_all();
}

} // namespace

const CFStringRef kCFRunLoopDefaultMode = CFSTR("kCFRunLoopDefaultMode");
const CFStringRef kCFRunLoopCommonModes = CFSTR("kCFRunLoopCommonModes");

// Creates the loop on a thread's first call. The caller gets no reference of its own, so the
// pointer lasts only as long as the thread unless it is retained.
CFRunLoopRef CFRunLoopGetCurrent()
{
    if (currentLoop.loop == nullptr)
        currentLoop.loop = new __CFRunLoop();
    return currentLoop.loop;
}

// The mode is ignored: a source added under one mode is performed in a run of another. The
// deadline is tested only when no source is ready, so a run of 0 seconds still performs pending
// sources before it times out.
CFRunLoopRunResult CFRunLoopRunInMode(CFStringRef, CFTimeInterval seconds, Boolean returnAfterSourceHandled)
{
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    // The cap keeps the conversion in range: with nanosecond ticks, 1e9 seconds is 1e18, which
    // fits in 64 bits, while a much larger value would not.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(std::min(seconds, 1e9)));
    std::unique_lock<std::mutex> guard(Lock());
    for (;;) {
        if (loop->stopRequested) {
            loop->stopRequested = false;
            return kCFRunLoopRunStopped;
        }
        if (loop->sources.empty())
            return kCFRunLoopRunFinished;
        CFRunLoopSourceRef ready = nullptr;
        for (CFRunLoopSourceRef source : loop->sources) {
            if (source->signalled && source->valid) {
                ready = source;
                break;
            }
        }
        if (ready != nullptr) {
            // Cleared before the callback, so a signal sent during perform leads to another
            // perform. Two signals sent before this point lead to one. The flag belongs to the
            // source, so with several loops the first to get here takes it.
            ready->signalled = false;
            // The callback may remove or invalidate its own source, which drops the loop's
            // reference.
            CFRetain(ready);
            guard.unlock();
            if (ready->context.perform != nullptr)
                ready->context.perform(ready->context.info);
            CFRelease(ready);
            if (returnAfterSourceHandled)
                return kCFRunLoopRunHandledSource;
            guard.lock();
            continue;
        }
        // The wake is consumed only after a scan found nothing, and the scan is then repeated
        // before sleeping.
        if (loop->wakeRequested) {
            loop->wakeRequested = false;
            continue;
        }
        loop->waiting = true;
        const bool woken = loop->wake.wait_until(guard, deadline, [loop] { return loop->wakeRequested; });
        loop->waiting = false;
        if (!woken)
            return kCFRunLoopRunTimedOut;
    }
}

void CFRunLoopRun()
{
    for (;;) {
        const CFRunLoopRunResult result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e9, false);
        if (result == kCFRunLoopRunStopped || result == kCFRunLoopRunFinished)
            return;
    }
}

void CFRunLoopStop(CFRunLoopRef loop)
{
    if (loop == nullptr)
        return;
    std::lock_guard<std::mutex> guard(Lock());
    loop->stopRequested = true;
    WakeLocked(loop);
}

void CFRunLoopWakeUp(CFRunLoopRef loop)
{
    if (loop == nullptr)
        return;
    std::lock_guard<std::mutex> guard(Lock());
    WakeLocked(loop);
}

Boolean CFRunLoopIsWaiting(CFRunLoopRef loop)
{
    if (loop == nullptr)
        return false;
    std::lock_guard<std::mutex> guard(Lock());
    return loop->waiting;
}

void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef mode)
{
    if (loop == nullptr || source == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(Lock());
        // A second add of the same source stops here, so it takes no extra reference and schedule
        // is not called again.
        if (!source->valid ||
            std::find(loop->sources.begin(), loop->sources.end(), source) != loop->sources.end())
            return;
        CFRetain(source);
        loop->sources.push_back(source);
        source->loops.push_back(loop);
        // A source signalled before it was added performs in its new loop.
        if (source->signalled)
            WakeLocked(loop);
    }
    if (source->context.schedule != nullptr)
        source->context.schedule(source->context.info, loop, mode);
}

void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef mode)
{
    if (loop == nullptr || source == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(Lock());
        auto at = std::find(loop->sources.begin(), loop->sources.end(), source);
        if (at == loop->sources.end())
            return;
        loop->sources.erase(at);
        auto& loops = source->loops;
        loops.erase(std::remove(loops.begin(), loops.end(), loop), loops.end());
        // A sleeping run must look again, because with its last source gone it has to return as
        // finished.
        WakeLocked(loop);
    }
    if (source->context.cancel != nullptr)
        source->context.cancel(source->context.info, loop, mode);
    // Drops the list's reference last, so the source is still alive during cancel.
    CFRelease(source);
}

Boolean CFRunLoopContainsSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef)
{
    if (loop == nullptr || source == nullptr)
        return false;
    std::lock_guard<std::mutex> guard(Lock());
    return std::find(loop->sources.begin(), loop->sources.end(), source) != loop->sources.end();
}

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex, CFRunLoopSourceContext* context)
{
    if (context == nullptr || context->version != 0)
        return nullptr;
    return new __CFRunLoopSource(*context);
}

void CFRunLoopSourceSignal(CFRunLoopSourceRef source)
{
    if (source == nullptr)
        return;
    std::lock_guard<std::mutex> guard(Lock());
    if (!source->valid)
        return;
    source->signalled = true;
    for (CFRunLoopRef loop : source->loops)
        WakeLocked(loop);
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source)
{
    if (source == nullptr)
        return;
    std::vector<CFRunLoopRef> loops;
    {
        std::lock_guard<std::mutex> guard(Lock());
        // Set before the loops are copied, so no loop can gain the source afterwards. The copy is
        // needed because each removal edits the source's own list.
        source->valid = false;
        loops = source->loops;
    }
    // The source's own reference keeps it alive while it leaves each loop.
    CFRetain(source);
    for (CFRunLoopRef loop : loops)
        CFRunLoopRemoveSource(loop, source, kCFRunLoopDefaultMode);
    CFRelease(source);
}

Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source)
{
    if (source == nullptr)
        return false;
    std::lock_guard<std::mutex> guard(Lock());
    return source->valid;
}
