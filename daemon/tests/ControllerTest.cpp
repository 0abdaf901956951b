// Start-up, catalogue, clients and drive events of the controller, in this process.
#include "CommunicationMessageType.h"
#include "ControllerFixture.h"
#include "SerializableDevice.h"

#include <VuKovixDevice.h>

namespace {

// The variable exists only for its initialiser, which registers the environment before main() runs
// the tests; the framework application then starts once for the whole program, and gtest owns and
// deletes the environment.
const auto* const Framework = ::testing::AddGlobalTestEnvironment(new FrameworkEnvironment);

class Controller : public ControllerFixture
{
};

TEST_F(Controller, CatalogueFillsTheRegistryWithBusInterfaces)
{
    start();
    ASSERT_TRUE(_controller->loadKovixDevicesFromFile(QStringLiteral(KOVIX_DAEMON_TEST_DATA "/chips.xml")));
    EXPECT_EQ(_controller->dataVersion(), QStringLiteral("7.3"));
    const std::list<Kovix::VuKovixDeviceStruct> registry = Kovix::VuKovixDevice::getKovixDeviceList();
    // Fatal on purpose: front() on an empty list is undefined behaviour.
    ASSERT_EQ(registry.size(), 1u);
    const Kovix::VuKovixDeviceStruct& device = registry.front();
    EXPECT_EQ(device.idUSB, 0x1100);
    EXPECT_EQ(device.idTHB, 0x30);
    EXPECT_EQ(device.marketingModel, "Multi 4");
    EXPECT_TRUE(device.isUsingHardwareIdAsSerial);
    std::vector<int> connections;
    for (const Kovix::VuKovixDeviceFirmwareStruct& chip : device.firmwares) {
        connections.push_back(chip.connection);
        EXPECT_FALSE(chip.isResetable) << chip.name;
    }
    // Vectors compare element by element, so the chips must come out in this very order, not just
    // with these values.
    EXPECT_EQ(connections, (std::vector<int>{1, 4, 2, 3, 0}));

    // Neither a malformed nor a missing catalogue touches what is loaded.
    EXPECT_FALSE(
        _controller->loadKovixDevicesFromFile(QStringLiteral(KOVIX_DAEMON_TEST_DATA "/malformed.xml")));
    EXPECT_FALSE(
        _controller->loadKovixDevicesFromFile(QStringLiteral(KOVIX_DAEMON_TEST_DATA "/missing.xml")));
    EXPECT_EQ(_controller->dataVersion(), QStringLiteral("7.3"));
    EXPECT_EQ(Kovix::VuKovixDevice::getKovixDeviceList().size(), 1u);
}

TEST_F(Controller, StoredSettingsSurviveTheDefaults)
{
    // Both values must be stored before start(), which builds the controller. Enable_Logs is left
    // unset, so finding it afterwards shows that the start filled in the missing key only.
    settings()->setValue(QStringLiteral("Enable_Login_Item"), false);
    settings()->setValue(QStringLiteral("Enable_Blink"), false);
    start();
    EXPECT_FALSE(settings()->value(QStringLiteral("Enable_Login_Item")).toBool());
    EXPECT_FALSE(settings()->value(QStringLiteral("Enable_Blink")).toBool());
    EXPECT_TRUE(settings()->contains(QStringLiteral("Enable_Logs")));
    EXPECT_FALSE(settings()->value(QStringLiteral("Enable_Logs")).toBool());
    // The launch agent mirrors the login item.
    EXPECT_EQ(agentRunAtLoad(), 0);
    // No blink: the graphical application was not started for the drive.
    EXPECT_TRUE(commands().isEmpty()) << commands().join('\n').toStdString();
}

TEST_F(Controller, AcceptedDriveStartsTheApplicationByDefault)
{
    start();
    // The wrapper script logs the command from a process of its own, so the line may appear after
    // start() has returned.
    ASSERT_TRUE(LinkClient::waitFor([&] { return !commands().isEmpty(); }));
    EXPECT_EQ(commands().first(), QStringLiteral("open %1/Applications/Kovix Quorvel.app").arg(_root.path()));
    EXPECT_TRUE(settings()->value(QStringLiteral("Enable_Login_Item")).toBool());
}

TEST_F(Controller, ClientsAreListedOnce)
{
    start();
    _controller->addDescriptor(41);
    // A repeated descriptor is not counted: the single removal below takes 41 out although it was
    // added twice.
    _controller->addDescriptor(41);
    _controller->addDescriptor(42);
    EXPECT_EQ(_controller->clients(), QList<int>({41, 42}));
    _controller->removeDescriptor(41);
    EXPECT_EQ(_controller->clients(), QList<int>({42}));
}

TEST_F(Controller, DrivesComeAndGo)
{
    start();
    // Connected before the drive is plugged in, so that the client is already listed when the add
    // message goes out.
    LinkClient& client = connectClient();
    ASSERT_TRUE(plug("quillo", 2));
    LinkClient::Message message;
    ASSERT_TRUE(client.take(CMT_ADD_DEVICE, &message));

    ASSERT_TRUE(KovixSim::Simulation::instance().detach("duvo", true));
    ASSERT_TRUE(client.take(CMT_REMOVE_DEVICE, &message));
    PayloadReader in(message.payload);
    SerializableDevice removed;
    in >> removed;
    EXPECT_EQ(removed.serial, QStringLiteral("KVXDV001"));
    // The message alone does not show that the list has shrunk, so the test waits before it looks
    // the serial up.
    ASSERT_TRUE(LinkClient::waitFor([&] { return _controller->devices().size() == 1; }));
    EXPECT_EQ(manager("KVXDV001"), nullptr);
}

// Discovery reporting a managed drive as new again refreshes it: an update, not a second drive.
TEST_F(Controller, AddedNotificationOfAManagedDriveIsAnUpdate)
{
    start();
    LinkClient& client = connectClient();
    _controller->deviceDiskAppeared(manager("KVXDV001")->_device);
    LinkClient::Message message;
    ASSERT_TRUE(client.take(CMT_UPDATE_DEVICE, &message));
    EXPECT_EQ(PayloadSerial(message.payload), QStringLiteral("KVXDV001"));
    // Serves as a marker: replies on one link arrive in order, so an add message sent before this
    // one would have been received by the time the count is checked.
    client.send(CMT_DATA_VERSION);
    ASSERT_TRUE(client.take(CMT_DATA_VERSION));
    EXPECT_EQ(client.count(CMT_ADD_DEVICE), 0);
    EXPECT_EQ(_controller->devices().size(), 1);
}

// A managed drive that fails the acceptance test on an update is dropped.
TEST_F(Controller, DriveThatFailsTheTestOnUpdateIsDropped)
{
    start();
    LinkClient& client = connectClient();
    // Both pollers are stopped first so that neither talks to the drive while the update tests it.
    manager("KVXDV001")->stopAlertPoller();
    manager("KVXDV001")->stopButtonPoller();
    // Its disk leaving updates the drive, which then has none.
    ASSERT_TRUE(KovixSim::Simulation::instance().detach("duvo-media"));
    ASSERT_TRUE(client.take(CMT_REMOVE_DEVICE));
    EXPECT_TRUE(_controller->devices().isEmpty());
}

} // namespace
