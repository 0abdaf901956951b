/*
 * Checks a mutex both from the thread that holds it and from others, because what a try-lock
 * answers depends on who asks. A one-shot std::async thread asks the question from outside, while
 * Holder keeps the mutex locked on a thread of its own for as long as a test needs. One timed test
 * lets the deadline pass under a Holder; the other has the Holder let go while the waiter sleeps.
 * The unlock that must abort runs in a death-test child, so the test process survives it.
 */
#include "VuMutex.h"
#include "CoreTestSupport.h"
#include "VuNativeMutex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace Kovix;
using Clock = std::chrono::steady_clock;

namespace {

// Holds a mutex on another thread until told to let go.
class Holder
{
public:
    explicit Holder(const VuMutex& mutex)
        : _heldFuture(_held.get_future()), _releaseFuture(_release.get_future()), _thread([this, &mutex] {
              mutex.lock();
              _held.set_value();
              _releaseFuture.wait();
              mutex.unlock();
          })
    {
        // Returns once the other thread has the lock, so a try-lock made right after construction
        // cannot get in first.
        _heldFuture.wait();
    }
    ~Holder()
    {
        // After an explicit letGo() the thread is no longer joinable. Setting the promise a second
        // time would throw out of the destructor and end the process.
        if (_thread.joinable())
            letGo();
    }
    void letGo()
    {
        _release.set_value();
        _thread.join();
    }

private:
    std::promise<void> _held;
    std::promise<void> _release;
    std::future<void> _heldFuture;
    std::future<void> _releaseFuture;
    // Declared last because members are initialised in declaration order: the thread uses the
    // promises and futures as soon as it starts.
    std::thread _thread;
};

TEST(VuMutexTest, RecursiveMutexNeedsAsManyUnlocks)
{
    VuMutex mutex(VuMutexModeRecursive);
    mutex.lock();
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
    // Still held once: another thread cannot take it.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return mutex.tryLock(); }).get());
    mutex.unlock();
    EXPECT_TRUE(std::async(std::launch::async, [&] {
                    bool taken = mutex.tryLock();
                    if (taken)
                        mutex.unlock();
                    return taken;
                }).get());
}

TEST(VuMutexTest, NormalMutexRefusesASecondTryLockOfItsHolder)
{
    VuMutex mutex;
    mutex.lock();
    EXPECT_FALSE(mutex.tryLock());
    mutex.unlock();
}

TEST(VuMutexTest, TimedTryLockGivesUpAtTheDeadline)
{
    VuMutex mutex;
    Holder holder(mutex);
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(mutex.tryLock(50));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // The cast drops fractions, so a wait measured at 49.9 ms counts as 49.
    EXPECT_GE(waited.count(), 49);
    EXPECT_LT(waited.count(), 1000);
}

// Whether the thread sleeps in the kernel (a timed try-lock in its wait).
bool Sleeping(pid_t thread)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The thread name sits in parentheses and may itself contain one, so the search is for the
    // last. In "12 (a)b) S 1" the three characters from there are ") S". A stat file that cannot
    // be read gives empty text and false.
    const auto name = text.rfind(')');
    return name != std::string::npos && text.compare(name, 3, ") S") == 0;
}

TEST(VuMutexTest, TimedTryLockTakesTheMutexWhenReleased)
{
    VuMutex mutex;
    Holder holder(mutex);
    std::atomic<pid_t> waiter{0};
    std::future<bool> taken = std::async(std::launch::async, [&] {
        waiter = static_cast<pid_t>(syscall(SYS_gettid));
        const bool locked = mutex.tryLock(5000);
        if (locked)
            mutex.unlock();
        return locked;
    });
    // The unlock comes while the try-lock waits, not before it began.
    while (waiter == 0 || !Sleeping(waiter))
        std::this_thread::yield();
    holder.letGo();
    EXPECT_TRUE(taken.get()); // well before the deadline: the unlock wakes it
}

TEST(VuMutexTest, DestroyingAMutexItsThreadHoldsReleasesIt)
{
    VuNativeMutex* mutex = VuNativeMutex::Create(false);
    mutex->lock();
    // There is no expectation here: the test passes when the destructor gets through with the
    // mutex still locked by this thread.
    delete mutex;
}

TEST(VuMutexDeathTest, UnlockOfAMutexNotHeldAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string block = KovixTest::AssertionBlock(
        "errorCode == 0", "externals/Core/src/VuNativeMutexPosix", 122, "*** Error: Couldn't unlock mutex");
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            VuMutex mutex(VuMutexModeRecursive);
            mutex.unlock();
        },
        ::testing::HasSubstr(block));
}

} // namespace
