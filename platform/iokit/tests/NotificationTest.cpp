/*
 * Tests how registry arrivals and departures reach notification callbacks and observers. The
 * fixture runs a notification port on its own thread, attaches entries under the root and keeps a
 * barrier notification on the same port, which lets a test prove that something was not delivered
 * without sleeping. Recorder collects what callbacks saw on that thread, and the test thread waits
 * on its condition variable. A notification has to be drained once after registration before it
 * can fire, and drained again after each callback before the next.
 */
#include "PortThread.h"
#include "TestEntries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// What one notification's callback saw: per call, the thread and the entries it drained.
struct Recorder
{
    // When false the callback leaves the iterator full, which keeps the notification from firing
    // again until the test drains it.
    bool drain = true;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::thread::id> threads;
    std::vector<std::vector<std::string>> calls;

    // Runs on the port's thread. The entries are drained before the lock is taken, so the lock
    // covers only the recorded results; a call that drains nothing still adds an empty list and
    // counts as a call.
    static void callback(void* refcon, io_iterator_t iterator)
    {
        auto* self = static_cast<Recorder*>(refcon);
        std::vector<std::string> names;
        if (self->drain) {
            while (io_object_t next = IOIteratorNext(iterator)) {
                names.push_back(NameOf(next));
                IOObjectRelease(next);
            }
        }
        std::lock_guard<std::mutex> guard(self->lock);
        self->threads.push_back(std::this_thread::get_id());
        self->calls.push_back(names);
        self->changed.notify_all();
    }
    // Returns false if the count is not reached within 5 seconds, so a lost notification fails the
    // test instead of hanging it. More calls than asked for also satisfy it.
    bool waitForCalls(size_t count)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 5s, [&] { return calls.size() >= count; });
    }
    size_t callCount()
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls.size();
    }
};

// Beyond collecting names, emptying the iterator arms the notification, so some tests call it and
// ignore the result.
std::vector<std::string> DrainNames(io_iterator_t iterator)
{
    std::vector<std::string> names;
    while (io_object_t next = IOIteratorNext(iterator)) {
        names.push_back(NameOf(next));
        IOObjectRelease(next);
    }
    return names;
}

class NotificationTest : public testing::Test
{
protected:
    void SetUp() override
    {
        loopThread.reset(new PortThread);
        port = loopThread->port;
        root = Held(IORegistryGetRootEntry(kIOMasterPortDefault));
        barrierNotification = add(kIOFirstMatchNotification, "TestBarrier", barrier);
        // Without this first drain the barrier would never fire and every passBarrier would time
        // out.
        DrainNames(barrierNotification);
    }
    // Entries are detached while the port's thread still runs. The barrier's notification is
    // released before that thread is stopped, and both happen before the fixture's members, with
    // the barrier's recorder, are destroyed.
    void TearDown() override
    {
        for (io_object_t entry : attached) {
            KovixPlatform::DetachEntry(entry);
            IOObjectRelease(entry);
        }
        attached.clear();
        IOObjectRelease(barrierNotification);
        loopThread.reset();
    }
    // The recorder is handed over as a bare pointer, so it must outlive the notification. Tests
    // declare the recorder first, which makes a Held notification go away before it.
    io_iterator_t add(const char* type, const char* className, Recorder& recorder)
    {
        io_iterator_t iterator = IO_OBJECT_NULL;
        EXPECT_EQ(IOServiceAddMatchingNotification(port, type, IOServiceMatching(className),
                                                   Recorder::callback, &recorder, &iterator),
                  KERN_SUCCESS);
        return iterator;
    }
    Held attach(const std::string& name, const char* className = "TestDisk")
    {
        Held entry = MakeEntry({className, "IOService"}, IO_OBJECT_NULL, name);
        EXPECT_EQ(KovixPlatform::AttachEntry(entry, root), KERN_SUCCESS);
        // This extra reference belongs to the attached list and is given back in TearDown, so the
        // entry stays valid there even when the test has dropped its own.
        IOObjectRetain(entry);
        attached.push_back(entry);
        return entry;
    }
    // Deliveries of one port come in order: once the barrier's callback ran, every
    // notification fired before it has been delivered.
    void passBarrier()
    {
        // The count is read before attaching, because the callback may run on the other thread
        // before attach returns. With 2 earlier calls, the wait is for a third.
        const size_t before = barrier.callCount();
        attach("Barrier", "TestBarrier");
        ASSERT_TRUE(barrier.waitForCalls(before + 1));
    }

    std::unique_ptr<PortThread> loopThread;
    IONotificationPortRef port = nullptr;
    Held root;
    Recorder barrier;
    io_iterator_t barrierNotification = IO_OBJECT_NULL;
    std::vector<io_object_t> attached;
};

// An entry already present when the notification is registered comes out of the returned iterator
// and causes no callback; one attached after the drain arrives through a callback on the port's
// thread.
TEST_F(NotificationTest, FirstDrainOnTheRegisteringThreadThenArrivalsOnTheRunLoop)
{
    Held present = attach("Present");
    Recorder recorder;
    Held notification(add(kIOFirstMatchNotification, "TestDisk", recorder));
    EXPECT_EQ(DrainNames(notification), std::vector<std::string>{"Present"});
    EXPECT_EQ(recorder.callCount(), 0u);

    Held later = attach("Later");
    ASSERT_TRUE(recorder.waitForCalls(1));
    EXPECT_EQ(recorder.calls[0], std::vector<std::string>{"Later"});
    EXPECT_EQ(recorder.threads[0], loopThread->thread.get_id());
}

// Of the three phases, the first attaches before any drain and expects no call. After the drain,
// First brings call 1, which leaves the iterator full, so Second is queued silently. Draining
// yields both names and arms the notification again, and Third brings call 2.
TEST_F(NotificationTest, NoSecondCallbackUntilTheIteratorWasEmptied)
{
    Recorder recorder;
    recorder.drain = false;
    Held notification(add(kIOFirstMatchNotification, "TestDisk", recorder));
    Held never = attach("BeforeArming");
    passBarrier();
    EXPECT_EQ(recorder.callCount(), 0u); // not armed: the first drain has not happened yet

    EXPECT_EQ(DrainNames(notification), std::vector<std::string>{"BeforeArming"});
    Held first = attach("First");
    ASSERT_TRUE(recorder.waitForCalls(1));
    Held second = attach("Second");
    // By the time the barrier has passed, a callback for Second would have run, so the count of 1
    // below is final and not just early.
    passBarrier();
    EXPECT_EQ(recorder.callCount(), 1u);

    EXPECT_EQ(DrainNames(notification), (std::vector<std::string>{"First", "Second"}));
    Held third = attach("Third");
    ASSERT_TRUE(recorder.waitForCalls(2));
}

// Below is never detached by name: detaching Top takes it along. Both names are expected in a
// single callback, child before parent.
TEST_F(NotificationTest, DetachSendsTerminateForEveryEntryDeepestFirst)
{
    Recorder recorder;
    Held notification(add(kIOTerminatedNotification, "TestDisk", recorder));
    EXPECT_TRUE(DrainNames(notification).empty());

    Held top = attach("Top");
    Held below = MakeEntry({"TestDisk", "IOService"}, top, "Below");
    ASSERT_EQ(KovixPlatform::DetachEntry(top), KERN_SUCCESS);
    ASSERT_TRUE(recorder.waitForCalls(1));
    EXPECT_EQ(recorder.calls[0], (std::vector<std::string>{"Below", "Top"}));
}

TEST_F(NotificationTest, ReleasedNotificationIsNeverCalledAgain)
{
    Recorder recorder;
    io_iterator_t notification = add(kIOFirstMatchNotification, "TestDisk", recorder);
    DrainNames(notification);
    // Released by hand, hence no Held here: the release has to come before the attach that
    // follows.
    IOObjectRelease(notification);
    Held after = attach("AfterRelease");
    passBarrier();
    EXPECT_EQ(recorder.callCount(), 0u);
}

// The callback holds the run-loop thread until the release from another thread has returned,
// or a deadline passed: a release that waits for it never returns in the meantime.
struct HeldCallback
{
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool releaseStarted = false;
    bool released = false;
    // The result of the test: true only if the release returned while the callback was still
    // running.
    bool releasedWhileRunning = false;

    static void callback(void* refcon, io_iterator_t)
    {
        auto* self = static_cast<HeldCallback*>(refcon);
        std::unique_lock<std::mutex> guard(self->lock);
        self->entered = true;
        self->changed.notify_all();
        // Waiting gives up the mutex, which lets the releasing thread set its flag. The timed wait
        // that follows therefore starts only when the release is about to be called.
        self->changed.wait(guard, [&] { return self->releaseStarted; });
        // If the release waits for this callback, it cannot set released in time, so the wait runs
        // out after 100 ms and stores false. A release that returned early would set the flag and
        // store true.
        self->releasedWhileRunning = self->changed.wait_for(guard, 100ms, [&] { return self->released; });
    }
};

TEST_F(NotificationTest, LastReleaseWaitsForTheRunningCallback)
{
    HeldCallback held;
    io_iterator_t notification = IO_OBJECT_NULL;
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOFirstMatchNotification, IOServiceMatching("TestDisk"),
                                               HeldCallback::callback, &held, &notification),
              KERN_SUCCESS);
    DrainNames(notification);
    Held arrival = attach("Arrival");
    {
        std::unique_lock<std::mutex> guard(held.lock);
        // The release must not start until the callback is known to be running, otherwise there
        // would be nothing for it to wait for.
        ASSERT_TRUE(held.changed.wait_for(guard, 5s, [&] { return held.entered; }));
    }
    std::thread releaser([&] {
        {
            std::lock_guard<std::mutex> guard(held.lock);
            held.releaseStarted = true;
            held.changed.notify_all();
        }
        // Called without the mutex: the callback needs it back to finish, so holding it here while
        // the release waits for the callback would lock up both threads.
        IOObjectRelease(notification);
        std::lock_guard<std::mutex> guard(held.lock);
        held.released = true;
        held.changed.notify_all();
    });
    releaser.join();
    EXPECT_FALSE(held.releasedWhileRunning);
}

// Registrations come and go while another thread attaches and detaches matching entries, each
// released right after a callback, when the next one is likely on its way: once IOObjectRelease
// has returned, that registration's callback never runs.
TEST_F(NotificationTest, NoCallbackAfterTheReleaseAgainstConcurrentArrivals)
{
    struct Registration
    {
        std::atomic<bool> released{false};
        std::atomic<int> calls{0};
        std::atomic<int> late{0};
        static void callback(void* refcon, io_iterator_t iterator)
        {
            auto* self = static_cast<Registration*>(refcon);
            // The flag is set only after the release has returned, so a callback that merely
            // overlaps the release is not counted as late.
            if (self->released)
                ++self->late;
            while (io_object_t next = IOIteratorNext(iterator))
                IOObjectRelease(next);
            ++self->calls;
        }
    };
    // Stops and joins on every way out of the test, failed assertions included.
    struct Churn
    {
        std::atomic<bool> done{false};
        std::thread thread;
        ~Churn()
        {
            done = true;
            if (thread.joinable())
                thread.join();
        }
    } churn;
    // One entry is attached and detached over and over, which feeds both kinds of registration
    // used below: arrivals and terminations.
    churn.thread = std::thread([&] {
        Held entry = MakeEntry({"TestDisk", "IOService"}, IO_OBJECT_NULL, "Churn");
        while (!churn.done) {
            KovixPlatform::AttachEntry(entry, root);
            KovixPlatform::DetachEntry(entry);
            std::this_thread::yield(); // lets the run-loop thread in under serialising schedulers
        }
    });
    // Each registration has its own allocation, so the pointer given as refcon stays valid when
    // the vector grows, and it is kept after its release so that a late callback can still be
    // counted.
    std::vector<std::unique_ptr<Registration>> registrations;
    for (int i = 0; i < 200; ++i) {
        registrations.push_back(std::make_unique<Registration>());
        Registration& r = *registrations.back();
        io_iterator_t notification = IO_OBJECT_NULL;
        // Even rounds watch arrivals and odd rounds terminations, 100 of each over the 200 rounds.
        ASSERT_EQ(IOServiceAddMatchingNotification(
                      port, i % 2 ? kIOTerminatedNotification : kIOFirstMatchNotification,
                      IOServiceMatching("TestDisk"), Registration::callback, &r, &notification),
                  KERN_SUCCESS);
        DrainNames(notification);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Waiting for a first callback shows that this registration is live, so the release below
        // falls in the middle of real traffic.
        while (r.calls == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_GT(r.calls, 0);
        IOObjectRelease(notification);
        r.released = true;
    }
    churn.done = true;
    churn.thread.join();
    // The churn thread has been joined, so it sends nothing more; the barrier then flushes what is
    // still queued on the port before the late counts are read.
    passBarrier();
    for (const auto& r : registrations)
        EXPECT_EQ(r->late, 0);
}

// The device and the nub below it are built first and attached in one step. The observer reacts to
// the nub by adding a driver under it, and that driver must be announced to observers and
// notifications like any other entry.
TEST_F(NotificationTest, ObserversSeeEntriesWithPropertiesAndMayAttachBelowThem)
{
    std::vector<std::string> events;
    Held driver;
    const int id = KovixPlatform::AddRegistryObserver(
        [&](KovixPlatform::RegistryEvent event, io_registry_entry_t entry) {
            CFTypeRef type = IORegistryEntryCreateCFProperty(entry, CFSTR("Kind"), nullptr, 0);
            const std::string kind = TextProperty(type);
            if (type != nullptr)
                CFRelease(type);
            // Recorded before the driver is made or detached, because either can call this
            // observer again from inside; that is why +Nub stands before +Driver.
            events.push_back((event == KovixPlatform::RegistryEvent::Attached ? "+" : "-") + NameOf(entry) +
                             ":" + kind);
            // Stands in for the kernel layer: a driver entry under every nub.
            if (kind == "nub" && event == KovixPlatform::RegistryEvent::Attached) {
                driver = MakeEntry({"TestDriver", "IOService"}, entry, "Driver");
            } else if (kind == "nub") {
                // When the whole device is detached the driver has already gone, deepest first, so
                // this call must add no second -Driver event.
                KovixPlatform::DetachEntry(driver);
            }
        });
    Recorder recorder;
    Held notification(add(kIOFirstMatchNotification, "TestDriver", recorder));
    DrainNames(notification);

    Held device = MakeEntry({"TestDevice", "IOService"}, IO_OBJECT_NULL, "Device");
    Held nub = MakeEntry({"TestNub", "IOService"}, device, "Nub");
    KovixPlatform::SetEntryProperty(device, "Kind", std::string("device"));
    KovixPlatform::SetEntryProperty(nub, "Kind", std::string("nub"));
    ASSERT_EQ(KovixPlatform::AttachEntry(device, root), KERN_SUCCESS);
    EXPECT_EQ(KovixPlatform::EntryPath(driver), "IOService:/Device/Nub/Driver");
    ASSERT_TRUE(recorder.waitForCalls(1));
    EXPECT_EQ(recorder.calls[0], std::vector<std::string>{"Driver"});

    ASSERT_EQ(KovixPlatform::DetachEntry(device), KERN_SUCCESS);
    // The observer refers to the local events and driver, so it has to be removed before they go
    // out of scope.
    KovixPlatform::RemoveRegistryObserver(id);
    EXPECT_FALSE(KovixPlatform::IsEntryAttached(driver));
    // Attaching reports parents before children and detaching the exact reverse, with one event
    // per entry each way.
    EXPECT_EQ(events, (std::vector<std::string>{"+Device:device", "+Nub:nub", "+Driver:<none>",
                                                "-Driver:<none>", "-Nub:nub", "-Device:device"}));
}

} // namespace
