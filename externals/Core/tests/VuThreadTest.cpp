#include "CoreTestSupport.h"
#include "VuThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace Kovix;

namespace {

// A thread whose body runs a function.
class FunctionThread : public VuThread
{
public:
    explicit FunctionThread(std::function<void()> body) : VuThread("function-thread"), _body(std::move(body)) {}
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

TEST(VuThreadTest, AbortedThreadIsNotJoinedAndLeavesNoRegistryEntry)
{
    KovixTest::ScopedApplication application;
    VuThread* thread = new FunctionThread([] {
        for (;;)
            VuThread::MSleep(1); // a cancellation point
    });
    ASSERT_TRUE(thread->start());
    thread->abort();
    delete thread; // must not wait for the endless body
    // The registry no longer names the destroyed object.
    EXPECT_EQ(application->currentThread(), application->mainThread());
}

TEST(VuThreadTest, RegisteringTwiceIsUndoneByOneUnregister)
{
    KovixTest::ScopedApplication application;
    std::promise<VuThread*> before, after;
    std::promise<void> registeredTwice, unregistered;
    FunctionThread thread([&] {
        before.set_value(application->currentThread());
        registeredTwice.get_future().wait();
        after.set_value(application->currentThread());
        unregistered.get_future().wait();
    });
    ASSERT_TRUE(thread.start());
    EXPECT_EQ(before.get_future().get(), &thread);
    application->registerThread(&thread);
    application->unregisterThread(&thread);
    registeredTwice.set_value();
    EXPECT_EQ(after.get_future().get(), application->mainThread());
    unregistered.set_value();
}

} // namespace
