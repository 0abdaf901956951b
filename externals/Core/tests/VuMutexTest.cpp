#include "VuMutex.h"
#include "CoreTestSupport.h"
#include "VuNativeMutex.h"
#include "VuNativeMutexPosix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// The slices are stretched past the deadline, so that only the unlock's signal can wake the
// try-lock before it.
TEST(VuMutexTest, TimedTryLockTakesTheMutexWhenReleased)
{
    VuNativeMutexPosix mutex(false, 60 * 1000 * 1000);
    mutex.lock();
    std::atomic<pid_t> waiter{0};
    std::future<Clock::time_point> taken = std::async(std::launch::async, [&] {
        waiter = static_cast<pid_t>(syscall(SYS_gettid));
        const bool locked = mutex.tryLock(10000);
        const Clock::time_point at = Clock::now();
        if (locked)
            mutex.unlock();
        return locked ? at : Clock::time_point();
    });
    // The unlock comes while the try-lock waits, not before it began.
    while (waiter == 0 || !Sleeping(waiter))
        std::this_thread::yield();
    const Clock::time_point released = Clock::now();
    mutex.unlock();
    const Clock::time_point at = taken.get();
    ASSERT_NE(at, Clock::time_point());
    EXPECT_LT(at - released, std::chrono::seconds(5)); // woken by the unlock, not at its deadline
}

// One timed try-lock per round against a hold that another thread lets go just as the try-lock
// begins: the unlock may then read no waiter yet and send no signal.
struct Round
{
    bool taken;
    Clock::time_point started; // before the try-lock was called
    Clock::time_point returned;
    Clock::time_point released; // once the unlock had returned; set for a refused round only
};

// Spins until `turn` is `i`, as the races below need; yields now and then, so that a spin
// waiting for a thread that does not run does not keep it from running.
void AwaitTurn(const std::atomic<int>& turn, int i)
{
    for (int spins = 1; turn.load() != i; ++spins) {
        if (spins % 1024 == 0)
            std::this_thread::yield();
    }
}

// How much later than the try-lock's start the unlock of round `i` comes (below zero: earlier),
// in steps of about a nanosecond, so that some rounds meet the race wherever the threads run.
int Offset(int i)
{
    return i % 500 - 400;
}

// The race is narrow and how often it closes depends on where the two threads run: 100000
// rounds, each 10000 with a new holder thread. Stops after the first round `check` refuses.
void TryAgainstBriefHolds(unsigned int milliseconds, const std::function<bool(const Round&)>& check)
{
    const int kRounds = 10000;
    bool going = true;
    for (int holders = 0; holders < 10 && going; ++holders) {
        VuMutex mutex;
        Round round;
        std::atomic<int> held{-1}, trying{-1}, released{-1}, done{-1};
        std::atomic<bool> stop{false};
        std::thread holder([&] {
            for (int i = 0; i < kRounds && !stop; ++i) {
                mutex.lock();
                held = i;
                AwaitTurn(trying, i);
                for (volatile int spin = Offset(i); spin > 0; spin = spin - 1) {
                }
                mutex.unlock();
                round.released = Clock::now();
                released = i;
                while (done.load() != i) // the next hold waits until this round's try-lock is over
                    std::this_thread::yield();
            }
        });
        for (int i = 0; i < kRounds && going; ++i) {
            while (held.load() != i)
                std::this_thread::yield();
            round.started = Clock::now();
            trying = i;
            for (volatile int spin = -Offset(i); spin > 0; spin = spin - 1) {
            }
            round.taken = mutex.tryLock(milliseconds);
            round.returned = Clock::now();
            if (round.taken) {
                mutex.unlock();
            } else {
                while (released.load() != i)
                    std::this_thread::yield();
            }
            going = check(round);
            stop = !going;
            done = i;
        }
        holder.join();
    }
}

TEST(VuMutexTest, ShortTimedTryLockTakesAMutexFreedByItsDeadline)
{
    int refused = 0;
    TryAgainstBriefHolds(1, [&](const Round& round) {
        // A refusal is right only while the holder still had it at the deadline.
        if (!round.taken && round.released < round.started + std::chrono::milliseconds(1))
            ++refused;
        return true;
    });
    EXPECT_EQ(refused, 0);
}

TEST(VuMutexTest, TimedTryLockSeesAReleaseThatSentNoSignal)
{
    TryAgainstBriefHolds(5000, [](const Round& round) {
        // The hold lasts microseconds: taken within a slice of it, not at the deadline.
        const bool seen = round.taken && round.returned - round.started < std::chrono::seconds(2);
        EXPECT_TRUE(seen);
        return seen;
    });
}

// A try-lock that takes the mutex within an unlock that is still signalling destroys it at
// once, as an object's last release does: the unlock must not touch it afterwards. The unlock
// lands around the try-lock's start, as in the rounds above, each 20000 with a new thread.
TEST(VuMutexTest, TimedTryLockMayDestroyTheMutexAnUnlockHandedIt)
{
    const int kRounds = 20000;
    for (int waiters = 0; waiters < 10; ++waiters) {
        std::atomic<VuNativeMutexPosix*> mutex{nullptr};
        std::atomic<int> trying{-1}, done{-1};
        std::thread waiter([&] {
            for (int i = 0; i < kRounds; ++i) {
                AwaitTurn(trying, i);
                for (volatile int spin = -Offset(i); spin > 0; spin = spin - 1) {
                }
                VuNativeMutexPosix* taken = mutex.load();
                if (taken->tryLock(10000))
                    delete taken;
                done = i;
            }
        });
        for (int i = 0; i < kRounds; ++i) {
            VuNativeMutexPosix* held = new VuNativeMutexPosix(false);
            held->lock();
            mutex = held;
            trying = i;
            for (volatile int spin = Offset(i); spin > 0; spin = spin - 1) {
            }
            held->unlock();
            while (done.load() != i)
                std::this_thread::yield();
        }
        waiter.join();
    }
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
