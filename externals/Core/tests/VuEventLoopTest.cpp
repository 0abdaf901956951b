#include "CoreTestSupport.h"
#include "VuSemaphore.h"
#include "VuThreadEventLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Kovix;
using KovixTest::Drain;
using KovixTest::Push;

namespace {

// What ran, in order, from the loop thread.
class Journal
{
public:
    // Called on the loop thread while the test thread may be reading, hence the lock.
    void add(int value)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _values.push_back(value);
    }
    std::vector<int> values()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _values;
    }

private:
    std::mutex _mutex;
    std::vector<int> _values;
};

// Lets a test watch an event's destruction.
class WatchedEvent : public KovixTest::FunctionEvent
{
public:
    // The counter is not owned and must outlive the event, so the tests declare it outside the
    // block that holds the loop.
    WatchedEvent(std::function<void()> function, std::atomic<int>* destroyed)
        : FunctionEvent(std::move(function)), _destroyed(destroyed)
    {
    }
    ~WatchedEvent() override { ++*_destroyed; }

private:
    std::atomic<int>* _destroyed;
};

TEST(VuEventLoopTest, EventsQueuedBeforeStartRunInOrderOnTheLoopThread)
{
    Journal journal;
    VuThreadEventLoop loop("order");
    std::atomic<bool> onLoopThread{true};
    // The index is captured by value: the events run only after start(), when the loop variable is
    // gone.
    for (int i = 0; i < 5; ++i)
        Push(&loop, [&, i] {
            journal.add(i);
            if (!loop.isCurrentThread())
                onLoopThread = false;
        });
    ASSERT_TRUE(loop.start());
    Drain(&loop);
    EXPECT_EQ(journal.values(), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(onLoopThread);
}

TEST(VuEventLoopTest, HandlerPushingToItsOwnLoopRunsAfterWhatIsQueued)
{
    Journal journal;
    VuThreadEventLoop loop("self-push");
    // The queue starts as 1, 2. Running 1 appends 3 behind 2, which gives 1, 2, 3. A handler may
    // push to its own loop without blocking.
    Push(&loop, [&] {
        journal.add(1);
        Push(&loop, [&] { journal.add(3); });
    });
    Push(&loop, [&] { journal.add(2); });
    ASSERT_TRUE(loop.start());
    Drain(&loop);
    Drain(&loop); // the event pushed from the handler queued behind the first drain
    EXPECT_EQ(journal.values(), (std::vector<int>{1, 2, 3}));
}

TEST(VuEventLoopTest, StopLetsTheRunningEventFinishAndRunsNoMore)
{
    std::atomic<int> destroyed{0};
    Journal journal;
    std::promise<void> entered;
    std::future<void> hasEntered = entered.get_future();
    std::promise<void> proceed;
    std::shared_future<void> mayProceed = proceed.get_future().share();
    {
        VuThreadEventLoop loop("stop");
        ASSERT_TRUE(loop.start());
        // This event reports that it runs and then waits, so the three events below are certain to
        // be queued behind it when stop() is called.
        Push(&loop, [&] {
            entered.set_value();
            mayProceed.wait();
            journal.add(1);
        });
        hasEntered.wait();
        for (int i = 0; i < 3; ++i) {
            WatchedEvent* queued = new WatchedEvent([&] { journal.add(2); }, &destroyed);
            loop.pushEvent(queued);
            // Gives back the creator's reference. The loop's own keeps the event alive while it is
            // queued.
            queued->release();
        }
        loop.stop();
        // Released only after stop(). In the other order the loop could take a queued event before
        // it saw the stop.
        proceed.set_value();
        loop.join();
        EXPECT_EQ(destroyed, 0); // still queued
        // Pushed after the stop: never runs either.
        WatchedEvent* late = new WatchedEvent([&] { journal.add(3); }, &destroyed);
        loop.pushEvent(late);
        late->release();
    }
    EXPECT_EQ(journal.values(), (std::vector<int>{1}));
    // Three events queued before the stop and one after it.
    EXPECT_EQ(destroyed, 4); // released unrun by the loop's destruction
}

// Waits until the thread blocks (in a wait of the loop), as the system reports it.
void WaitUntilBlocked(pid_t thread)
{
    // A stat line looks like "123 (name) S ...". The name may hold a bracket itself, so the last
    // one is searched, and the state letter stands two characters after it. S means sleeping.
    const std::string stat = "/proc/self/task/" + std::to_string(thread) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Returns without a report when ten seconds pass and the thread has not slept.
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = KovixTest::ReadFile(stat);
        const std::string::size_type end = text.rfind(')');
        if (end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S')
            return;
        std::this_thread::yield();
    }
}

TEST(VuEventLoopTest, StopDuringAPauseRunsNothingMore)
{
    std::atomic<int> destroyed{0};
    Journal journal;
    {
        VuThreadEventLoop loop("pause-stop");
        ASSERT_TRUE(loop.start());
        std::promise<pid_t> pausing;
        std::future<pid_t> loopThread = pausing.get_future();
        // Paused with an event queued: the loop waits for a resume before running it.
        Push(&loop, [&] {
            // The pause is set from inside a handler: this event still finishes, and the next one
            // is held.
            loop.pause();
            WatchedEvent* queued = new WatchedEvent([&] { journal.add(1); }, &destroyed);
            loop.pushEvent(queued);
            queued->release();
            // Set last, so that the test learns the thread id only once the pause and the queued
            // event are in place.
            pausing.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
        });
        WaitUntilBlocked(loopThread.get());
        // The stop has to come before the resume. The resume wakes the loop, which then finds the
        // stop; the other way round the queued event could run first.
        loop.stop();
        loop.resume();
        loop.join(); // the loop has left: the stop came before the queued event
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_TRUE(journal.values().empty());
    EXPECT_EQ(destroyed, 1); // released unrun by the loop's destruction
}

// A loop whose thread, once start() has returned, is slow to reach its dispatcher, as a thread
// the system has not run yet.
class LateLoop : public VuThreadEventLoop
{
public:
    explicit LateLoop(std::promise<void>* entered) : VuThreadEventLoop("late"), _entered(entered) {}
    void run() override
    {
        _entered->set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        VuThreadEventLoop::run();
    }

private:
    std::promise<void>* _entered;
};

TEST(VuEventLoopTest, LoopDestroyedBeforeItsThreadReachesTheDispatcher)
{
    std::promise<void> entered;
    std::atomic<int> destroyed{0};
    LateLoop* loop = new LateLoop(&entered);
    WatchedEvent* queued = new WatchedEvent([] {}, &destroyed);
    loop->pushEvent(queued);
    queued->release();
    ASSERT_TRUE(loop->start());
    entered.get_future().wait();
    delete loop; // waits for the thread, which leaves its dispatcher without running anything
    EXPECT_EQ(destroyed, 1);
}

TEST(VuEventLoopTest, PauseHoldsEventsUntilResume)
{
    Journal journal;
    VuThreadEventLoop loop("pause");
    loop.pause();
    Push(&loop, [&] { journal.add(1); });
    ASSERT_TRUE(loop.start());
    std::promise<void> ran;
    std::future<void> second = ran.get_future();
    Push(&loop, [&] { ran.set_value(); });
    // Both events should be held, so the timeout is the expected result. A slow machine cannot
    // make this check fail.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_TRUE(journal.values().empty());
    loop.resume(); // lets one event through, then the loop no longer pauses
    second.wait();
    EXPECT_EQ(journal.values(), (std::vector<int>{1}));
}

TEST(VuEventLoopTest, ResumeWithoutPauseLetsOneEventThroughALaterPause)
{
    Journal journal;
    VuThreadEventLoop loop("resume-first");
    loop.resume(); // one spare count
    loop.pause();
    Push(&loop, [&] { journal.add(1); });
    std::promise<void> secondRan;
    std::future<void> second = secondRan.get_future();
    Push(&loop, [&] { secondRan.set_value(); });
    ASSERT_TRUE(loop.start());
    // The spare count lets event 1 through, but the loop is still paused, so event 2 waits for the
    // second resume.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(journal.values(), (std::vector<int>{1}));
    loop.resume();
    second.wait();
}

} // namespace
