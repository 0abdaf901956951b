// The discovery manager between a provider and its clients, on the framework main loop.
#include "DiscoveryTestSupport.h"

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>
#include <unistd.h>

#include "VuLogger.h"

using namespace Kovix;
using namespace DiscoveryTest;

// The initializer runs before main, so the environment is registered before googletest starts the
// tests. googletest takes ownership of the object and tears it down after the last test, so
// nothing here deletes it.
static ::testing::Environment* const Framework =
    ::testing::AddGlobalTestEnvironment(new FrameworkEnvironment());

namespace {

// A provider without registrations: the test pushes for it.
class PushingProvider : public VuDiscoveryProvider
{
public:
    PushingProvider() : VuDiscoveryProvider("PushingProvider") {}
    // The provider's list keeps the object's reference.
    void list(VuDiscoveryObject* object)
    {
        // The base class hands this list over when the provider starts and stops, so the list is
        // changed only under the base's mutex.
        VuMutexLocker locker(_objectsMutex);
        _objects.push_back(object);
    }
};

// All three callbacks feed one total: a test learns how often the client was told about
// partitions, not what it was told.
class CountingVolumeClient : public VuVolumePartitionClient
{
public:
    void volumePartitionAppeared(const VuVolumePartitionObject*) override { ++calls; }
    void volumePartitionDisappeared(const VuVolumePartitionObject*) override { ++calls; }
    void volumePartitionUpdated(const VuVolumePartitionObject*) override { ++calls; }
    // Atomic, because a callback may raise it on another thread than the one that reads it.
    std::atomic<int> calls{0};
};

// The caller owns the one reference of the returned drive. Path and serial go together, but only
// the serial is upper-cased: "s1" and "S1" give equal serials with the paths "IOService:/usb/s1"
// and "IOService:/usb/S1".
VuDeviceDiskObject* NewDrive(const std::string& serial, const std::string& name = "duvo")
{
    auto* drive = new VuDeviceDiskObject(serial);
    // Must come before data(): this call creates the USB record that the cast below relies on.
    drive->initDeviceData(VuDeviceInterfaceUSB);
    drive->setEntryPoint("IOService:/usb/" + serial);
    static_cast<VuDeviceDiskDataUSB*>(drive->data())->productName = name;
    return drive;
}

class DiscoveryManagerTest : public ::testing::Test
{
protected:
    // The client is connected before the provider, so it also hears what a provider hands over
    // when it is started.
    void SetUp() override
    {
        manager = new VuDiscoveryManager();
        client = new RecordingClient();
        manager->addClient(client);
        manager->addProvider(&provider);
    }
    // Undoes SetUp from the source down: first no more reports, then no more listener, then the
    // manager itself. The client drops its recorded references before it is released.
    void TearDown() override
    {
        manager->removeProvider(&provider);
        manager->removeClient(client);
        manager->release();
        client->dropReferences();
        client->release();
    }

    // Every push made before this one has been handled once its own appearance is heard.
    void sync()
    {
        // Each call needs a serial of its own ("SYNC1", "SYNC2"): the client's record keeps
        // growing, so a reused serial would be counted twice and the wait for exactly 1 would
        // fail.
        const std::string serial = "SYNC" + std::to_string(++syncs);
        VuDeviceDiskObject* marker = NewDrive(serial);
        provider.pushNewObjectToManager(marker);
        ASSERT_TRUE(client->waitFor([&](const auto& events) {
            return RecordingClient::Count(events, Heard::Appeared, serial) == 1;
        }));
        // The marker is taken out again so that listObjects() shows only the test's own objects.
        // Each sync() therefore adds two events to the client's record.
        provider.pushRemoveObjectToManager(marker);
        marker->release();
        ASSERT_TRUE(client->waitFor([&](const auto& events) {
            return RecordingClient::Count(events, Heard::Disappeared, serial) == 1;
        }));
    }

    // Held by value and destroyed with the fixture, after TearDown has taken it off the manager.
    PushingProvider provider;
    VuDiscoveryManager* manager = nullptr;
    RecordingClient* client = nullptr;
    int syncs = 0;
};

} // namespace

TEST_F(DiscoveryManagerTest, KeepsOneCopyAndSignalsItForEveryReport)
{
    VuDeviceDiskObject* report = NewDrive("s1");
    provider.pushNewObjectToManager(report);
    ASSERT_TRUE(client->waitFor([](const auto& events) { return events.size() == 1; }));
    // Serial matching ignores case, and this drive's path differs from the first report's as well.
    // It still has to land on the copy already held.
    VuDeviceDiskObject* renamed = NewDrive("S1", "renamed");
    provider.pushUpdateObjectToManager(renamed, false);
    provider.pushNewObjectToManager(renamed);
    // One appearance, then one update for each of the two pushes, makes 3. The second push reports
    // a new object, yet is heard as an update because the drive is already held.
    ASSERT_TRUE(client->waitFor([](const auto& events) { return events.size() == 3; }));

    auto events = client->events();
    EXPECT_EQ(events[0].kind, Heard::Appeared);
    EXPECT_NE(events[0].drive, report) << "clients get the manager's copy, not the report";
    // The snapshot keeps the name from the moment of the event, although the manager's copy has
    // been renamed since.
    EXPECT_EQ(events[0].snapshot.productName, "duvo");
    for (int i : {1, 2}) {
        EXPECT_EQ(events[i].kind, Heard::Updated) << "even when nothing changed";
        EXPECT_EQ(events[i].drive, events[0].drive);
        EXPECT_EQ(events[i].snapshot.productName, "renamed");
    }

    // A removal of something the manager does not hold is not signalled.
    VuDeviceDiskObject* unknown = NewDrive("UNKNOWN");
    provider.pushRemoveObjectToManager(unknown);
    // This removal comes from the first report, which still carries the old name and path; the
    // serial is enough to find the copy.
    provider.pushRemoveObjectToManager(report);
    sync();
    events = client->events();
    EXPECT_EQ(RecordingClient::Count(events, Heard::Disappeared, "UNKNOWN"), 0u);
    ASSERT_EQ(RecordingClient::Count(events, Heard::Disappeared, "S1"), 1u);
    // Index 3 holds only if the unknown drive stayed silent: events 0 to 2 came before, and the
    // marker's two events follow as 4 and 5.
    EXPECT_EQ(events[3].kind, Heard::Disappeared);
    EXPECT_EQ(events[3].drive, events[0].drive);
    std::list<VuDiscoveryObject*> held;
    manager->listObjects(held);
    EXPECT_TRUE(held.empty());
    EXPECT_TRUE(client->leakedReferences().empty());
    for (VuDeviceDiskObject* object : {report, renamed, unknown})
        object->release();
}

TEST_F(DiscoveryManagerTest, ObjectsOfOtherTypesAreHeldApartAndNarrowedAway)
{
    auto* volumes = new CountingVolumeClient();
    manager->addClient(volumes);
    // Added a second time on purpose: a double connection would show as two calls for one
    // partition.
    manager->addClient(volumes);
    manager->removeClient(reinterpret_cast<VuDiscoveryClient*>(&provider)); // never added: ignored

    // Both serials are stored as "SAME", so only the object type can keep the drive and the
    // partition apart.
    VuDeviceDiskObject* drive = NewDrive("SAME");
    auto* partition = new VuVolumePartitionObject("same");
    partition->setBSDName("same");
    provider.pushNewObjectToManager(drive);
    provider.pushNewObjectToManager(partition);
    sync();
    std::list<VuDiscoveryObject*> held;
    manager->listObjects(held);
    EXPECT_EQ(held.size(), 2u);
    EXPECT_EQ(volumes->calls, 1) << "connected once; the drives are narrowed away";
    // The three are the drive's appearance and the marker's appearance and disappearance.
    EXPECT_EQ(client->events().size(), 3u)
        << "the drive client hears the drive and the marker, not the partition";

    provider.pushRemoveObjectToManager(partition);
    provider.pushRemoveObjectToManager(drive);
    sync();
    // One appearance and one disappearance of the partition; the drives and both markers added
    // nothing.
    EXPECT_EQ(volumes->calls, 2);
    manager->removeClient(volumes);
    volumes->release();
    partition->release();
    drive->release();
}

TEST(DiscoveryProvider, PushesOnlyWhileStartedAndHandsItsListOverAtStartAndStop)
{
    auto* manager = new VuDiscoveryManager();
    auto* client = new RecordingClient();
    manager->addClient(client);
    PushingProvider provider;
    VuDeviceDiskObject* early = NewDrive("EARLY");
    provider.pushNewObjectToManager(early); // not started: dropped
    // The new drive's only reference passes to the list, so the test does not release it.
    provider.list(NewDrive("LISTED"));

    manager->addProvider(&provider);
    manager->addProvider(&provider); // already listed: not started again
    provider.pushNewObjectToManager(early);
    // Exactly 2: the listed drive from the start and the pushed one. A second start would hand the
    // list over again.
    ASSERT_TRUE(client->waitFor([](const auto& events) { return events.size() == 2; }));
    auto events = client->events();
    EXPECT_EQ(events[0].snapshot.serial, "LISTED") << "the list goes over before later pushes";
    EXPECT_EQ(events[1].snapshot.serial, "EARLY");

    manager->removeProvider(&provider);
    // Only the listed drive disappears. "EARLY" was pushed but never listed, so stopping the
    // provider does not report it.
    ASSERT_TRUE(client->waitFor([](const auto& events) { return events.size() == 3; }));
    EXPECT_EQ(client->events()[2].kind, Heard::Disappeared);
    EXPECT_EQ(client->events()[2].snapshot.serial, "LISTED");
    // Setting the manager by hand rules out a missing manager as the reason for the drop; what
    // remains is the stopped state.
    provider.setDiscoveryManager(manager);
    provider.pushNewObjectToManager(early); // stopped: dropped
    manager->release();
    EXPECT_EQ(client->events().size(), 3u);
    early->release();
    client->dropReferences();
    client->release();
}

// The providers' events hold the manager's gate, not the manager: released by its owner while a
// report is still queued on the main loop, the manager goes at once, and the report, run
// afterwards, reaches no manager.
TEST(DiscoveryManager, AReportQueuedWhenTheManagerGoesReachesNothing)
{
    std::promise<void> holding, go;
    std::thread holder([&] {
        RunOn(VuApplication::GetInstance()->mainThread(), [&] {
            holding.set_value();
            go.get_future().wait();
        });
    });
    holding.get_future().wait();
    auto* manager = new VuDiscoveryManager();
    auto* client = new RecordingClient();
    manager->addClient(client);
    PushingProvider provider;
    manager->addProvider(&provider);
    VuDeviceDiskObject* report = NewDrive("QUEUED");
    provider.pushNewObjectToManager(report);
    testing::internal::CaptureStdout();
    VuLogger* logger = VuApplication::GetInstance()->logger();
    logger->setPriority(VuLoggerPriorityDebug);
    manager->release();
    go.set_value();
    holder.join();
    RunOn(VuApplication::GetInstance()->mainThread(), [] {});
    logger->setPriority(VuLoggerPriorityInfo);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("VuDiscoveryManager::addObject"), std::string::npos) << printed;
    EXPECT_TRUE(client->events().empty());
    report->release();
    client->dropReferences();
    client->release();
}

TEST(DiscoveryProviderDeathTest, APushWithoutManagerCancelsTheProviderThread)
{
    // In this style the child runs the test binary afresh instead of going on from a fork, which
    // matters once other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PushingProvider provider;
    // googletest matches the child's stderr, so stdout is redirected there first and flushed
    // before _exit, which leaves stdio buffers unwritten. Code 7 shows that the pushing thread got
    // past the push. The expected text includes the source line of the check, so moving that check
    // means changing it here.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            VuDeviceDiskObject drive("X");
            auto* manager = new VuDiscoveryManager();
            manager->addProvider(&provider);
            provider.setDiscoveryManager(nullptr);
            provider.pushUpdateObjectToManager(&drive, false);
            fflush(stdout);
            _exit(7);
        },
        ::testing::ExitedWithCode(7),
        "Condition: _manager\n\tFile: externals/Discovery/src/VuDiscoveryProvider\n\tLine: 84\n"
        "\tMessage: The VuManager is not set.\n");
}

// The push without manager cancels the provider's thread: stopping the provider afterwards
// does not wait for a loop that runs no more. In a child process, which a stop that never
// returns cannot hang: the alarm ends it.
TEST(DiscoveryProviderDeathTest, StopsAfterAPushWithoutManagerCancelledItsThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // If stopping hangs, the alarm's signal kills the child, and a death by signal does not
    // satisfy ExitedWithCode(7). The message goes to stderr, which is unbuffered and needs no
    // flush before _exit.
    EXPECT_EXIT(
        {
            alarm(20);
            auto* manager = new VuDiscoveryManager();
            auto* provider = new PushingProvider();
            manager->addProvider(provider);
            provider->setDiscoveryManager(nullptr);
            VuDeviceDiskObject drive("LOST");
            provider->pushNewObjectToManager(&drive);
            manager->removeProvider(provider);
            fprintf(stderr, "stopped\n");
            _exit(7);
        },
        ::testing::ExitedWithCode(7), "stopped");
}
