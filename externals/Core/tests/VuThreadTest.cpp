/*
 * Checks how a VuThread starts, ends and is known to the application. Two small subclasses supply
 * the bodies: one runs a given function and joins in its destructor, the other sleeps until it is
 * cancelled and reports through atomic flags. The tests steer the bodies with promises and flags,
 * so that a check is made at a known point of the thread's life. currentThread() is the probe for
 * registration: it gives the thread itself while registered and the main thread otherwise.
 */
#include "VuThread.h"
#include "CoreTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace Kovix;

namespace {

// A thread whose body runs a function.
class FunctionThread : public VuThread
{
public:
    explicit FunctionThread(std::function<void()> body) : VuThread("function-thread"), _body(std::move(body))
    {
    }
    // The body is ours: it must be done before it goes.
    ~FunctionThread() override { join(); }
    void run() override { _body(); }

private:
    std::function<void()> _body;
};

TEST(VuThreadTest, StartReturnsOnceTheThreadHasRegistered)
{
    KovixTest::ScopedApplication application;
    std::promise<void> finish;
    std::shared_future<void> finishing = finish.get_future().share();
    VuThread* seenByItself = nullptr;
    FunctionThread thread([&] {
        // Written before the wait and read after join(), so the plain pointer needs no lock.
        seenByItself = application->currentThread();
        finishing.wait();
    });
    ASSERT_TRUE(thread.start());
    EXPECT_TRUE(thread.isRunning() || thread.isFinished());
    finish.set_value();
    thread.join();
    EXPECT_TRUE(thread.isFinished());
    EXPECT_EQ(seenByItself, &thread);
    // Unregistered once the body has returned: the caller is no framework thread either.
    EXPECT_EQ(application->currentThread(), application->mainThread());
}

TEST(VuThreadTest, BodyThatReturnsAtOnceStillStarts)
{
    // An empty body may be over before start() returns, and start() must still give true.
    FunctionThread thread([] {});
    ASSERT_TRUE(thread.start());
    thread.join();
    EXPECT_TRUE(thread.isFinished());
}

TEST(VuThreadTest, JoinAndAbortOfAThreadNeverStartedReturnAtOnce)
{
    FunctionThread thread([] {});
    thread.join();
    thread.abort();
    thread.join();
    EXPECT_FALSE(thread.isRunning());
    EXPECT_FALSE(thread.isFinished());
}

// Sleeps until cancelled; says when its body has been entered and when it has been unwound.
class EndlessThread : public VuThread
{
public:
    EndlessThread(std::atomic<bool>& entered, std::atomic<bool>& unwound)
        : _entered(entered), _unwound(unwound)
    {
    }
    void run() override
    {
        // The loop below has no exit of its own, so it takes an unwinding of the stack to run this
        // destructor and set the flag.
        struct Unwound
        {
            std::atomic<bool>& flag;
            ~Unwound() { flag = true; }
        } unwound{_unwound};
        // Set once the guard exists: whoever has seen it true can abort and still count on the
        // unwound flag.
        _entered = true;
        for (;;)
            VuThread::MSleep(1); // a cancellation point
    }

private:
    std::atomic<bool>& _entered;
    std::atomic<bool>& _unwound;
};

bool WaitFor(const std::atomic<bool>& flag)
{
    // Gives up after ten seconds, so that a flag that never comes fails the test and does not hang
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flag && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    return flag;
}

TEST(VuThreadTest, AbortedThreadIsNotJoinedAndLeavesNoRegistryEntry)
{
    KovixTest::ScopedApplication application;
    std::atomic<bool> entered{false}, unwound{false};
    VuThread* thread = new EndlessThread(entered, unwound);
    ASSERT_TRUE(thread->start());
    ASSERT_TRUE(WaitFor(entered));
    thread->abort();
    ASSERT_TRUE(WaitFor(unwound)); // the body is gone and touches the object no more
    delete thread;                 // does not join
    // The registry no longer names the destroyed object.
    EXPECT_EQ(application->currentThread(), application->mainThread());
}

TEST(VuThreadTest, RegisteringTwiceIsUndoneByOneUnregister)
{
    KovixTest::ScopedApplication application;
    std::promise<VuThread*> before, after;
    std::promise<void> registeredTwice, unregistered;
    std::future<VuThread*> beforeAnswer = before.get_future(), afterAnswer = after.get_future();
    std::future<void> mayAskAgain = registeredTwice.get_future(), mayEnd = unregistered.get_future();
    // Declared after the promises and futures, so it is destroyed, and joined, while they still
    // exist for its body.
    FunctionThread thread([&] {
        before.set_value(application->currentThread());
        mayAskAgain.wait();
        after.set_value(application->currentThread());
        mayEnd.wait();
    });
    ASSERT_TRUE(thread.start());
    EXPECT_EQ(beforeAnswer.get(), &thread);
    // The running thread is registered already. If registrations were counted, one would survive
    // the single unregister and the body would still see itself.
    application->registerThread(&thread);
    application->unregisterThread(&thread);
    registeredTwice.set_value();
    EXPECT_EQ(afterAnswer.get(), application->mainThread());
    unregistered.set_value();
}

} // namespace
