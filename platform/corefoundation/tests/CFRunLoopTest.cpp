/*
 * Tests run loops both across threads and on the test's own thread. RunLoopThread runs a loop in
 * the background, while Performed counts callbacks and records which thread they ran on. Tests on
 * the same thread share one run loop, so each has to take its source out again before it ends.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// A thread that runs its run loop with one source until stopped.
class RunLoopThread
{
public:
    explicit RunLoopThread(CFRunLoopSourceRef source)
    {
        // Started in the body rather than an initialiser, because the lambda uses members declared
        // after thread, which must be constructed first.
        thread = std::thread([this, source] {
            {
                std::lock_guard<std::mutex> guard(lock);
                loop = CFRunLoopGetCurrent();
                // Added before the lock is released, so once the constructor returns a signal is
                // sure to find this loop. A stop sent before CFRunLoopRun begins is remembered.
                CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
                ready.notify_all();
            }
            CFRunLoopRun();
            std::lock_guard<std::mutex> guard(lock);
            returned = true;
        });
        std::unique_lock<std::mutex> guard(lock);
        ready.wait(guard, [this] { return loop != nullptr; });
    }
    ~RunLoopThread()
    {
        // A test may have joined already. The loop is released when its thread ends, so the
        // pointer must not be used after a join.
        if (thread.joinable()) {
            CFRunLoopStop(loop);
            thread.join();
        }
    }
    std::thread thread;
    std::mutex lock;
    std::condition_variable ready;
    CFRunLoopRef loop = nullptr;
    bool returned = false;
};

struct Performed
{
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
    std::thread::id on;

    static void perform(void* info)
    {
        auto* self = static_cast<Performed*>(info);
        std::lock_guard<std::mutex> guard(self->lock);
        ++self->count;
        self->on = std::this_thread::get_id();
        self->changed.notify_all();
    }
    bool waitFor(int wanted)
    {
        std::unique_lock<std::mutex> guard(lock);
        // The time limit turns a lost callback into a failed test instead of a hang.
        return changed.wait_for(guard, std::chrono::seconds(5), [&] { return count >= wanted; });
    }
};

CFRunLoopSourceRef MakeSource(Performed& performed)
{
    CFRunLoopSourceContext context{};
    // The source holds a bare pointer with no retain callback, so performed must outlive any
    // callback.
    context.info = &performed;
    context.perform = Performed::perform;
    return CFRunLoopSourceCreate(nullptr, 0, &context);
}

TEST(CFRunLoop, SignalFromAnotherThreadPerformsOnTheLoopThread)
{
    Performed performed;
    CFRunLoopSourceRef source = MakeSource(performed);
    {
        RunLoopThread runner(source);
        CFRunLoopSourceSignal(source);
        CFRunLoopWakeUp(runner.loop);
        // If this fails the test returns early, and the runner's destructor still stops and joins
        // the thread.
        ASSERT_TRUE(performed.waitFor(1));
        EXPECT_EQ(performed.on, runner.thread.get_id());

        CFRunLoopStop(runner.loop);
        runner.thread.join();
        // Read without the lock, which is fine after the join.
        EXPECT_TRUE(runner.returned);
    }
    CFRelease(source);
}

TEST(CFRunLoop, RemovedOrInvalidatedSourceNeverPerforms)
{
    Performed performed;
    CFRunLoopSourceRef source = MakeSource(performed);
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
    CFRunLoopSourceSignal(source);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(performed.count, 1);

    // Leaves a signal pending, to show that invalidation discards it.
    CFRunLoopSourceSignal(source);
    CFRunLoopSourceInvalidate(source);
    EXPECT_FALSE(CFRunLoopContainsSource(loop, source, kCFRunLoopDefaultMode));
    // Invalidation emptied the loop, so the run reports finished at once instead of waiting for
    // the timeout.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, true), kCFRunLoopRunFinished);
    EXPECT_EQ(performed.count, 1);
    CFRelease(source);
}

TEST(CFRunLoop, StopBeforeRunEndsTheNextRunAndAnIdleRunTimesOut)
{
    Performed performed;
    CFRunLoopSourceRef source = MakeSource(performed);
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
    CFRunLoopStop(loop);
    CFRunLoopRun(); // returns at once
    // The run above used up the stop request, so this one waits with an idle source until its time
    // is over.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false), kCFRunLoopRunTimedOut);
    CFRunLoopRemoveSource(loop, source, kCFRunLoopDefaultMode);
    CFRelease(source);
    EXPECT_EQ(performed.count, 0);
}

} // namespace
