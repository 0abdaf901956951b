// Providers stopped and released while a notification is still waiting for a mount: whatever
// the order of the shutdown, nothing runs into a provider that is gone, and nothing keeps one
// alive.
#include "DiscoveryTestSupport.h"
#include "TestHardware.h"

#include <KovixHardwareConfig.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using namespace Kovix;
using namespace DiscoveryTest;

static ::testing::Environment* const Framework =
    ::testing::AddGlobalTestEnvironment(new FrameworkEnvironment());

namespace {

// What a watched provider reports; outlives the provider, so that a notification still
// running while the provider goes can report into it.
struct Watch
{
    std::mutex lock;
    std::condition_variable changed;
    int laterNotifications = 0;
    bool destroyed = false;

    bool waitForLaterNotification()
    {
        std::unique_lock<std::mutex> locked(lock);
        return changed.wait_for(locked, std::chrono::seconds(30), [this] { return laterNotifications > 0; });
    }
};

// A volume provider that tells when a notification from the registry comes in (it then waits
// for the mount) and when it is destroyed.
class WatchedVolumeProvider : public VuVolumePartitionProvider
{
public:
    explicit WatchedVolumeProvider(std::shared_ptr<Watch> watch) : _watch(std::move(watch)) {}
    ~WatchedVolumeProvider() override
    {
        std::lock_guard<std::mutex> locked(_watch->lock);
        _watch->destroyed = true;
    }

    void systemEventsCallback(io_iterator_t iterator, const char* notificationType, const char* className,
                              bool firstCall) override
    {
        std::shared_ptr<Watch> watch = _watch;
        if (!firstCall) {
            std::lock_guard<std::mutex> locked(watch->lock);
            ++watch->laterNotifications;
            watch->changed.notify_all();
        }
        // Only the watch, held here, is touched once the provider may have gone.
        VuVolumePartitionProvider::systemEventsCallback(iterator, notificationType, className, firstCall);
    }

private:
    std::shared_ptr<Watch> _watch;
};

enum class Shutdown
{
    // The controller's: each provider leaves its manager, then both are released.
    ProvidersFirst,
    // The managers' destructors stop the providers, released last.
    ManagersFirst,
};

} // namespace

class ProviderShutdown : public ::testing::TestWithParam<Shutdown>
{
};

TEST_P(ProviderShutdown, WhileAVolumeNotificationWaitsForItsMount)
{
    TestHardware hardware;
    io_registry_entry_t drive =
        hardware.usbDrive("STOP", KOVIX_USB_VENDOR_ID, 0x5A04, {"disk40", 1, {"disk40s1"}});
    hardware.mount("disk40s1", "/Volumes/STOP", 100, 40);
    hardware.attach(drive);

    auto watch = std::make_shared<Watch>();
    auto* client = new RecordingClient();
    auto* diskManager = new VuDiscoveryManager();
    diskManager->addClient(client);
    auto* diskProvider = new VuDeviceDiskProvider();
    diskProvider->registerSystemEvents();
    diskManager->addProvider(diskProvider);
    auto* volumeManager = new VuDiscoveryManager();
    auto* volumeProvider = new WatchedVolumeProvider(watch);
    volumeProvider->registerSystemEvents();
    volumeManager->addClient(diskProvider);
    volumeManager->addProvider(volumeProvider);
    ASSERT_TRUE(client->waitFor([](const std::vector<RecordingClient::Event>& events) {
        DriveSnapshot drive;
        return RecordingClient::Present(events, "STOP", &drive) && drive.partition("disk40s1") != nullptr;
    }));

    // The partition's removal is on its way to the volume provider, which waits for the mount.
    hardware.detach(drive);
    ASSERT_TRUE(watch->waitForLaterNotification());

    if (GetParam() == Shutdown::ProvidersFirst) {
        volumeManager->removeProvider(volumeProvider);
        volumeManager->removeClient(diskProvider);
        volumeProvider->release();
        volumeManager->release();
        diskManager->removeProvider(diskProvider);
        diskManager->removeClient(client);
        diskProvider->release();
        diskManager->release();
    } else {
        volumeManager->release();
        diskManager->release();
        volumeProvider->release();
        diskProvider->release();
    }

    {
        std::lock_guard<std::mutex> locked(watch->lock);
        EXPECT_TRUE(watch->destroyed) << "an event left in its loop keeps the provider alive";
    }
    EXPECT_EQ(client->leakedReferences(), std::vector<std::string>());
    client->dropReferences();
    client->release();
}

INSTANTIATE_TEST_SUITE_P(Orders, ProviderShutdown,
                         ::testing::Values(Shutdown::ProvidersFirst, Shutdown::ManagersFirst),
                         [](const ::testing::TestParamInfo<Shutdown>& info) {
                             return info.param == Shutdown::ProvidersFirst ? "ProvidersFirst"
                                                                           : "ManagersFirst";
                         });

// A provider released before it was ever started while a notification from the registry is in
// its retry pass (the partition was not mounted yet): the partition taken out of the registry
// before the release is still posted, and must not reach the provider being taken apart.
TEST(ProviderShutdownUnstarted, AVolumeProviderReleasedWhileItsNotificationRetries)
{
    TestHardware hardware;
    auto watch = std::make_shared<Watch>();
    auto* volumeProvider = new WatchedVolumeProvider(watch);
    volumeProvider->registerSystemEvents();

    // Another file system keeps the mount table readable.
    hardware.mount("disk42s1", "/Volumes/OTHER", 100, 40);
    io_registry_entry_t drive =
        hardware.usbDrive("LATE", KOVIX_USB_VENDOR_ID, 0x5A04, {"disk41", 1, {"disk41s1"}});
    hardware.attach(drive);
    ASSERT_TRUE(watch->waitForLaterNotification());
    // The first mount wait is over and the second one runs: nothing to wait for but the clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    volumeProvider->release();

    std::lock_guard<std::mutex> locked(watch->lock);
    EXPECT_TRUE(watch->destroyed);
}
