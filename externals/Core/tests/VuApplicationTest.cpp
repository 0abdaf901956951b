/*
 * Checks the application singleton's lifetime, its name, path and thread answers, and how I/O Kit
 * notifications reach a loop. The notification tests attach entries to the registry and let a
 * watching loop record each callback, which the test thread then reads back through a timed wait.
 * A registration runs its first callbacks on the registering thread, while later arrivals and
 * removals come on the system events thread, so the records are shared under a mutex. Tests that
 * expect notifications start the application first, because before a start there is no
 * notification port. The expected assertion blocks carry positions in the loop's source and change
 * when that source moves.
 */
#include "VuApplication.h"
#include "CoreTestSupport.h"
#include "VuThreadEventLoop.h"

#include <KovixPlatform/Registry.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace Kovix;

namespace {

// The tests compare these by address, since EXPECT_EQ on two `const char*` values compares
// pointers and not text. Registering another array with the same letters would fail the checks.
const char kFirstMatch[] = "IOServiceFirstMatch";
const char kTerminate[] = "IOServiceTerminate";

// One call of systemEventsCallback as the loop saw it.
struct Delivery
{
    // Both pointers are stored as received, without a copy. They stay valid because the tests pass
    // literals or static arrays.
    const char* notificationType;
    const char* className;
    bool firstCall;
    bool onRegisteringThread;
    std::string threadName;
    // Objects the iterator gave out in this one call; 0 for a drain that found nothing.
    int services;
};

// A loop that registers first-match and terminate notifications for one class and records
// every delivery.
class WatchingLoop : public VuThreadEventLoop
{
public:
    // Notes the constructing thread as the registering one, so a test has to build the loop and
    // call registerSystemEvents on the same thread for onRegisteringThread to be meaningful.
    explicit WatchingLoop(const char* className, std::vector<const char*> types = {kFirstMatch, kTerminate})
        : VuThreadEventLoop("watching-loop"), _className(className), _types(std::move(types)),
          _registeringThread(std::this_thread::get_id())
    {
    }
    // Unregisters here, while the mutex and the record list still exist. After this body they are
    // destroyed, and a late notification would use them.
    ~WatchingLoop() override { unregisterSystemEvents(); }

    // Registers in the order of the vector. With the default types the first-match drain is
    // therefore delivery 0 and the terminate drain delivery 1.
    void doRegisterSystemEvents() override
    {
        for (const char* type : _types)
            registerIOEvents(_className, type);
    }

    void systemEventsCallback(io_iterator_t iterator, const char* notificationType, const char* className,
                              bool firstCall) override
    {
        int services = 0;
        // The iterator must be emptied, not just looked at: I/O Kit sends the next notification
        // only after the iterator has run out. Each object it returns carries a reference that is
        // released here.
        while (io_object_t service = IOIteratorNext(iterator)) {
            ++services;
            IOObjectRelease(service);
        }
        // GetInstance is null outside an application's lifetime, so callbacks may come only while
        // one exists. The tests declare the application before the loop, which destroys the loop
        // first.
        VuThread* thread = VuApplication::GetInstance()->currentThread();
        std::lock_guard<std::mutex> lock(_mutex);
        _deliveries.push_back(Delivery{notificationType, className, firstCall,
                                       std::this_thread::get_id() == _registeringThread, thread->name(),
                                       services});
        _changed.notify_all();
    }

    // Waits until `count` deliveries have come.
    std::vector<Delivery> waitFor(size_t count)
    {
        // Gives up after ten seconds and returns what has come so far, so callers check the size
        // before they index. The result is a copy made under the lock. A count of 0 returns at
        // once, which the refusal tests use to see that nothing was recorded.
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _deliveries.size() >= count; });
        return _deliveries;
    }

private:
    const char* _className;
    std::vector<const char*> _types;
    std::thread::id _registeringThread;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Delivery> _deliveries;
};

// A registry entry of a class of its own, attached below the root for the test's length.
class AttachedEntry
{
public:
    // Only creates the entry. attach() puts it below the root, so a test can choose whether it
    // appears before or after a registration.
    explicit AttachedEntry(const std::string& className)
        : _entry(KovixPlatform::CreateEntry({className, "IOService"}))
    {
    }
    ~AttachedEntry()
    {
        // The test may have detached the entry already or never attached it, so the state is asked
        // first. The reference from CreateEntry is released in either case.
        if (KovixPlatform::IsEntryAttached(_entry))
            KovixPlatform::DetachEntry(_entry);
        IOObjectRelease(_entry);
    }
    void attach()
    {
        io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
        ASSERT_EQ(KovixPlatform::AttachEntry(_entry, root), KERN_SUCCESS);
        IOObjectRelease(root);
    }
    void detach() { ASSERT_EQ(KovixPlatform::DetachEntry(_entry), KERN_SUCCESS); }

private:
    io_registry_entry_t _entry;
};

TEST(VuApplicationTest, InstanceLivesWithTheApplication)
{
    EXPECT_EQ(VuApplication::GetInstance(), nullptr);
    {
        // Built without a start: the instance and the main thread object exist from construction
        // on.
        KovixTest::ScopedApplication application(false);
        EXPECT_EQ(VuApplication::GetInstance(), application.get());
        EXPECT_EQ(application->mainThread()->name(), "VuApplication-Main-Thread");
        EXPECT_EQ(application->notificationPort(), nullptr); // not started
    }
    EXPECT_EQ(VuApplication::GetInstance(), nullptr);
}

TEST(VuApplicationTest, NameIsTheLastElementOfTheFirstArgument)
{
    {
        // The backslash counts as a separator here too, and the extension stays part of the name.
        KovixTest::ScopedApplication application(false, {"C:\\Kovix\\Quorvel.exe", "-e"});
        EXPECT_EQ(application->name(), "Quorvel.exe");
        EXPECT_EQ(application->arguments(), (std::vector<std::string>{"C:\\Kovix\\Quorvel.exe", "-e"}));
    }
    // The first application ended with its block, which leaves room for this one. An empty
    // argument list gives an empty name.
    KovixTest::ScopedApplication application(false, {});
    EXPECT_EQ(application->name(), "");
}

TEST(VuApplicationTest, ExecPathIsTheRunningExecutable)
{
    KovixTest::ScopedApplication application(false);
    char expected[4096];
    ssize_t length = readlink("/proc/self/exe", expected, sizeof(expected));
    ASSERT_GT(length, 0);
    // Starts with a text of its own, so that a call which leaves it untouched fails the
    // comparison.
    std::string path = "unchanged";
    application->execPath(path);
    // readlink writes no terminating zero, hence the string is built from the returned length.
    EXPECT_EQ(path, std::string(expected, length));
}

TEST(VuApplicationTest, CurrentThreadFallsBackToTheMainLoop)
{
    KovixTest::ScopedApplication application;
    std::promise<VuThread*> fromMainLoop;
    std::future<VuThread*> answer = fromMainLoop.get_future();
    KovixTest::Push(application->mainThread(), [&] { fromMainLoop.set_value(application->currentThread()); });
    EXPECT_EQ(answer.get(), application->mainThread());
    // The async policy forces a new thread, one the framework did not create. currentThread still
    // answers with the main thread object and not with null.
    EXPECT_EQ(std::async(std::launch::async, [&] { return application->currentThread(); }).get(),
              application->mainThread());
}

TEST(VuApplicationTest, StopEndsBothLoopsWithoutJoiningAndKeepsTheCode)
{
    KovixTest::ScopedApplication application;
    ASSERT_NE(application->systemEventsLoop(), nullptr);
    application->stop(3);
    EXPECT_EQ(application->returnValue(), 3);
    EXPECT_EQ(application->systemEventsLoop(), nullptr);
    // stop() does not wait for the main loop, which may still be finishing here, so its end is
    // polled with a limit of ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!application->mainThread()->isFinished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(application->mainThread()->isFinished());
}

TEST(VuApplicationTest, RegistrationRightAfterStartDrainsThenHearsLaterArrivals)
{
    // Static, so that the registration and the comparison below see one and the same address.
    static const char kClass[] = "KovixCoreTestFirstDrain";
    // Attached before the registration, so the first-match drain has to count 1. Nothing has been
    // terminated, so the terminate drain counts 0.
    AttachedEntry present(kClass);
    present.attach();
    KovixTest::ScopedApplication application;
    WatchingLoop loop(kClass);
    loop.registerSystemEvents();

    // The first drains ran here, before the registration returned.
    std::vector<Delivery> deliveries = loop.waitFor(2);
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[0].notificationType, kFirstMatch); // the very pointers registered
    EXPECT_EQ(deliveries[0].className, kClass);
    EXPECT_TRUE(deliveries[0].firstCall);
    EXPECT_TRUE(deliveries[0].onRegisteringThread);
    EXPECT_EQ(deliveries[0].services, 1);
    EXPECT_EQ(deliveries[1].notificationType, kTerminate);
    EXPECT_TRUE(deliveries[1].firstCall);
    EXPECT_EQ(deliveries[1].services, 0);

    // The first entry stays attached. A count of 1 in the next delivery thus shows that only the
    // new arrival is reported, not every match again.
    AttachedEntry later(kClass);
    later.attach();
    deliveries = loop.waitFor(3);
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[2].notificationType, kFirstMatch);
    EXPECT_FALSE(deliveries[2].firstCall);
    EXPECT_EQ(deliveries[2].threadName, "SystemEventsRunLoopThread");
    EXPECT_EQ(deliveries[2].services, 1);

    later.detach();
    deliveries = loop.waitFor(4);
    ASSERT_EQ(deliveries.size(), 4u);
    EXPECT_EQ(deliveries[3].notificationType, kTerminate);
    EXPECT_FALSE(deliveries[3].firstCall);
    EXPECT_EQ(deliveries[3].services, 1);
}

TEST(VuApplicationTest, DestroyedLoopHearsNothingMore)
{
    static const char kClass[] = "KovixCoreTestTeardown";
    KovixTest::ScopedApplication application;
    {
        WatchingLoop gone(kClass);
        gone.registerSystemEvents();
    }
    // A second watcher: once it has heard the arrival, a notification for the destroyed loop
    // would have come as well.
    WatchingLoop witness(kClass);
    witness.registerSystemEvents();
    AttachedEntry entry(kClass);
    entry.attach();
    // Deliveries 0 and 1 are the witness's own first drains, so the third is the arrival.
    std::vector<Delivery> deliveries = witness.waitFor(3);
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_FALSE(deliveries[2].firstCall);
}

TEST(VuApplicationTest, RegistrationWithoutAPortIsRefusedAndReported)
{
    KovixTest::ScopedApplication application(false);
    WatchingLoop loop("KovixCoreTestNoPort");
    testing::internal::CaptureStdout();
    loop.registerSystemEvents();
    const std::string output = testing::internal::GetCapturedStdout();
    const std::string block =
        KovixTest::AssertionBlock("notificationPort != NULL", "externals/Core/src/VuThreadEventLoop", 152,
                                  "*** Error: registerIOEvents : notification port is NULL");
    // The two default types are refused one by one, which prints the block twice.
    EXPECT_EQ(output, block + block);
    EXPECT_TRUE(loop.waitFor(0).empty());
}

TEST(VuApplicationTest, RefusedRegistrationIsReportedWithoutAFirstDrain)
{
    KovixTest::ScopedApplication application;
    // With a port present the refusal comes from adding the notification itself. One type is
    // registered, so one block is expected.
    WatchingLoop loop("KovixCoreTestRefused", {"IOServiceNoSuchNotification"});
    testing::internal::CaptureStdout();
    loop.registerSystemEvents();
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        KovixTest::AssertionBlock("false", "externals/Core/src/VuThreadEventLoop", 164,
                                  "*** Error: Couldn't add matching notification for device apparition"));
    EXPECT_TRUE(loop.waitFor(0).empty());
}

// ThreadSanitizer does not follow the unlocks a cancelled thread makes while it unwinds, and
// reports the loop lock as still held; the test stays out of that build.
#if !defined(__SANITIZE_THREAD__)
TEST(VuApplicationTest, RefusedRegistrationCancelsARunningLoop)
{
    KovixTest::ScopedApplication application;
    // Allocated with new so that the deletion is a step of its own, after the cancellation.
    WatchingLoop* loop = new WatchingLoop("KovixCoreTestCancelled", {"IOServiceNoSuchNotification"});
    ASSERT_TRUE(loop->start());
    KovixTest::Drain(loop); // idle in its wait, where the cancellation takes it
    testing::internal::CaptureStdout();
    loop->registerSystemEvents();
    EXPECT_THAT(testing::internal::GetCapturedStdout(), ::testing::HasSubstr("\tLine: 164\n"));
    // The cancelled loop let go of what it held: its destruction neither waits nor joins.
    delete loop;
}
#endif

TEST(VuApplicationDeathTest, NotificationWithoutContextAborts)
{
    // This style runs the test program anew for the child instead of continuing from a bare fork,
    // which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string block =
        KovixTest::AssertionBlock("contextStruct != NULL", "externals/Core/src/VuThreadEventLoop", 31,
                                  "*** Error:systemEventsCallbackFunc : context is NULL");
    // EXPECT_DEATH matches what the child writes to stderr, but the assertion block goes to
    // stdout, so the child points stdout at stderr first.
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            systemEventsCallbackFunc(nullptr, 0);
        },
        ::testing::HasSubstr(block));
}

} // namespace
