// The per-drive manager: its record, the stored settings it applies and its pollers' life.
#include "CommunicationMessageType.h"
#include "ControllerFixture.h"
#include "ShortcutPoller.h"

namespace {

// Checks how a drive's manager builds its record, applies the stored settings and keeps its button
// poller across a restart. Two plain tests call static functions of DeviceDaemon with tables of
// values; the others run a controller on simulated drives. These call start(), then compare the
// record, the simulated drive's state or the settings file with what is expected. What a manager
// should read while it is set up has to be in place before it is built, so settings are written
// ahead of start(), and a changed drive or catalogue is read through a newly built manager.
class PerDrive : public ControllerFixture
{
};

TEST(StandbyCode, FromStoredMinutes)
{
    // Minutes first, code second. Up to ten minutes the code is twelve times the minutes, so 10
    // gives 120; from 30 on it is 240 plus the half hours, so 120 gives 244. The values 45, 0 and
    // -1 fit neither range and get 60, the code of five minutes.
    const std::pair<int, int> cases[] = {{1, 12},    {2, 24}, {10, 120}, {30, 241}, {60, 242},
                                         {120, 244}, {5, 60}, {45, 60},  {0, 60},   {-1, 60}};
    for (const auto& [minutes, code] : cases)
        EXPECT_EQ(DeviceDaemon::StandbyCode(minutes), code) << minutes;
}

TEST(RaidRecord, TypesStatusesAndTheTwoDiskCase)
{
    using Members = std::vector<std::pair<unsigned int, unsigned char>>;
    const QString pairo = QStringLiteral("Pairo TBT2 USB3");
    // The last six cases share type 1 and status 0x80, and only the model and the members differ.
    // On the Pairo the status becomes 0xFF with no member, one member of whatever state, or two
    // members that both have state 1. One failed member of two, a third member or another model
    // keeps 0x80. An unknown type or status becomes 0.
    struct Case
    {
        const char* name;
        quint8 type, status;
        Members members;
        QString model;
        quint8 expectedType, expectedStatus;
        bool workaround;
    } cases[] = {
        {"raid1 operational", 1, 0, {{0, 1}, {1, 1}}, QString(), 1, 0, false},
        {"unknown type", 2, 0, {}, QString(), 0, 0, false},
        {"unknown status", 5, 0x42, {}, QString(), 5, 0, false},
        {"raid10 broken", 0x10, 0xC0, {}, QString(), 0x10, 0xC0, false},
        {"degraded elsewhere", 1, 0x80, {{0, 1}, {1, 1}}, QStringLiteral("Duvo USB 3.0"), 1, 0x80, false},
        {"pairo no member", 1, 0x80, {}, pairo, 1, 0xFF, true},
        {"pairo one member", 1, 0x80, {{0, 12}}, pairo, 1, 0xFF, true},
        {"pairo two ok", 1, 0x80, {{3, 1}, {7, 1}}, pairo, 1, 0xFF, true},
        {"pairo two, one failed", 1, 0x80, {{0, 1}, {1, 12}}, pairo, 1, 0x80, false},
        {"pairo three", 1, 0x80, {{0, 1}, {1, 1}, {2, 1}}, pairo, 1, 0x80, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so the check below passes only if
        // RaidRecord writes the flag in both outcomes instead of leaving it untouched when the
        // workaround does not apply.
        bool workaround = !c.workaround;
        const SerializableRAIDAlertState record =
            DeviceDaemon::RaidRecord(c.type, c.status, c.members, c.model, &workaround);
        EXPECT_EQ(record.raidType, c.expectedType) << c.name;
        EXPECT_EQ(record.raidStatus, c.expectedStatus) << c.name;
        EXPECT_EQ(workaround, c.workaround) << c.name;
        // Stops the test on a wrong count, since the loop below indexes the record's disks by the
        // members given. Members must come through unchanged and in order even where the status is
        // replaced: "pairo two ok" still has disks 3 and 7.
        ASSERT_EQ(size_t(record.disks.size()), c.members.size()) << c.name;
        for (size_t i = 0; i < c.members.size(); ++i)
            EXPECT_EQ(record.disks[int(i)],
                      qMakePair(quint32(c.members[i].first), quint8(c.members[i].second)));
    }
}

TEST_F(PerDrive, RecordFromTheDrive)
{
    start();
    const SerializableDevice& record = manager("KVXDV001")->_serializableDevice;
    // The name the drive reports, as opposed to the catalogue's marketing name on the next line.
    EXPECT_EQ(record.deviceName, QStringLiteral("Duvo USB"));
    EXPECT_EQ(record.marketingName, QStringLiteral("Duvo USB 3.0"));
    EXPECT_EQ(record.iconPath, QStringLiteral("DuvoUSB3"));
    EXPECT_EQ(record.capacity, 2000398934016);
    EXPECT_TRUE(record.firmwareVersion.isEmpty());
    ASSERT_EQ(record.volumes.size(), 1);
    // The volume is listed although it has no path; isNull() would reject a path that is merely
    // empty.
    EXPECT_TRUE(record.volumes[0].path.isNull());
    ASSERT_EQ(record.alertState.raidStates.size(), 1);
    EXPECT_EQ(record.alertState.raidStates[0].raidType, 1);
    EXPECT_EQ(record.alertState.raidStates[0].disks.size(), 2);
    EXPECT_EQ(record.buttonFlags, QVector<bool>({true, true}));
}

// Without the identify capability the drive is known by its discovery serial and its model's name.
TEST_F(PerDrive, DriveWithoutIdentityTakesTheDiscoveryNames)
{
    // The capability bit is cleared while the drive is detached, so the next attach presents a
    // drive that never offered it. The mask leaves the other capabilities as they were.
    start(1, KOVIX_DAEMON_TEST_HARDWARE, [] {
        ASSERT_TRUE(KovixSim::Simulation::instance().detach("duvo"));
        drive("duvo")->change([](KovixSim::DriveState& s) { s.capabilities &= ~0x20u; });
        ASSERT_TRUE(KovixSim::Simulation::instance().attach("duvo"));
    });
    // Taken by position, because looking it up as KVXDV001 would find nothing: that serial comes
    // from the identity this drive no longer gives.
    const SerializableDevice& record = _controller->devices().first()->_serializableDevice;
    EXPECT_EQ(record.serial, QStringLiteral("KVXDV0000001"));
    EXPECT_EQ(record.deviceName, QStringLiteral("Duvo USB 3.0"));
}

// A model marked as using its hardware id keeps the name the drive reports but is known by its
// discovery serial.
TEST_F(PerDrive, HardwareIdAsSerial)
{
    start();
    Kovix::VuDeviceDiskObject* duvo = manager("KVXDV001")->_device;
    const struct
    {
        bool hardwareId;
        const char* serial;
    } cases[] = {{false, "KVXDV001"}, {true, "KVXDV0000001"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(loadDuvoModel(QStringLiteral("Duvo USB 3.0"), c.hardwareId));
        // Built by hand on the disk object of the running manager, after the catalogue was
        // reloaded, so that its record follows the new model entry. Only the serial may differ
        // between the two rounds.
        DeviceDaemon fresh(duvo, _controller.get(), nullptr);
        EXPECT_EQ(fresh._serializableDevice.serial, QLatin1String(c.serial)) << c.hardwareId;
        EXPECT_EQ(fresh._serializableDevice.deviceName, QStringLiteral("Duvo USB")) << c.hardwareId;
        EXPECT_EQ(fresh._serializableDevice.marketingName, QStringLiteral("Duvo USB 3.0")) << c.hardwareId;
    }
}

// Each alert the drive supports, and each one it reports, has a bit of its own.
TEST_F(PerDrive, AlertBitsOfTheRecord)
{
    start();
    Kovix::VuDeviceDiskObject* duvo = manager("KVXDV001")->_device;
    // The expected values are single bits: fan 1, raid 2, temperature 4, buzzer 8, acknowledge 16.
    // Acknowledge is something a drive can support but not an alert it raises, so its active value
    // is 0.
    const struct
    {
        const char* alert;
        quint8 supported;
        quint8 active;
    } cases[] = {
        {"temperature", 4, 4}, {"fan", 1, 1}, {"raid", 2, 2}, {"buzzer", 8, 8}, {"acknowledge", 16, 0}};
    for (const auto& c : cases) {
        const std::string alert = c.alert;
        drive("duvo")->change([&](KovixSim::DriveState& s) {
            // Each flag is assigned from a comparison, which also switches off what the previous
            // round left on. Otherwise the second round would give 5 instead of 1.
            s.temperatureAlertSupported = alert == "temperature";
            s.fanAlertSupported = alert == "fan";
            s.raidAlertSupported = alert == "raid";
            s.buzzerSupported = alert == "buzzer";
            s.acknowledgeSupported = alert == "acknowledge";
            s.alertLevel = 1;
            s.temperatureAlert = alert == "temperature";
            s.fanAlert = alert == "fan";
            s.raidAlert = alert == "raid";
            s.buzzerActive = alert == "buzzer";
        });
        DeviceDaemon fresh(duvo, _controller.get(), nullptr);
        EXPECT_EQ(fresh._serializableDevice.alertState.supportedAlerts, c.supported) << c.alert;
        EXPECT_EQ(fresh._serializableDevice.alertState.activeAlerts, c.active) << c.alert;
        EXPECT_EQ(fresh._serializableDevice.alertState.alertLevel, 1) << c.alert;
    }
}

// Per-drive defaults are written for the capabilities the drive reports, and only for those.
TEST_F(PerDrive, DefaultsFollowTheCapabilities)
{
    start();
    ASSERT_TRUE(KovixSim::Simulation::instance().attach("quillo"));
    // Attaching returns before the controller has accepted the drive, and its defaults cannot be
    // looked for until its manager exists.
    ASSERT_TRUE(LinkClient::waitFor([&] { return _controller->devices().size() == 2; }));
    // The Duvo has every capability below, the Quillo only the LED and power saving.
    const struct
    {
        const char* suffix;
        bool quillo;
    } cases[] = {{"/LEDStatus", true},    {"/EcoStatus", true},     {"/EcoTime", true},
                 {"/AlertStatus", false}, {"/Notif_Temp", false},   {"/Notif_Raid", false},
                 {"/Notif_Fan", false},   {"/ButtonStatus", false}, {"/Event_ButtonClicked/action", false}};
    for (const auto& c : cases) {
        EXPECT_TRUE(settings()->contains(QStringLiteral("KVXDV001") + QLatin1String(c.suffix))) << c.suffix;
        EXPECT_EQ(settings()->contains(QStringLiteral("KVXQL001") + QLatin1String(c.suffix)), c.quillo)
            << c.suffix;
    }
}

TEST_F(PerDrive, StoredSettingsReachTheDrive)
{
    // Written before start(), since the manager applies these while it is being set up. The 30
    // minutes must arrive at the drive as code 241.
    settings()->setValue(QStringLiteral("KVXDV001/EcoTime"), 30);
    settings()->setValue(QStringLiteral("KVXDV001/LEDStatus"), false);
    settings()->setValue(QStringLiteral("KVXDV001/ButtonStatus"), false);
    settings()->setValue(QStringLiteral("KVXDV001/AlertStatus"), false);
    start();
    // Polling switched off stays off.
    EXPECT_EQ(manager("KVXDV001")->_shortcutPoller, nullptr);
    EXPECT_EQ(manager("KVXDV001")->_alertPoller, nullptr);
    EXPECT_EQ(drive("duvo")->state().standbyCode, 241);
    EXPECT_FALSE(drive("duvo")->state().blueLed);
    EXPECT_EQ(manager("KVXDV001")->_serializableDevice.blueFrontLed, 0);
    // Stored values stay; missing ones get their defaults.
    EXPECT_EQ(settings()->value(QStringLiteral("KVXDV001/EcoTime")).toInt(), 30);
    // The default action is stored even though the button is switched off here, and likewise the
    // notification below although alerts are off.
    EXPECT_EQ(settings()->value(QStringLiteral("KVXDV001/Event_ButtonClicked/action")).toInt(), 4);
    EXPECT_TRUE(settings()->value(QStringLiteral("KVXDV001/Notif_Raid")).toBool());
}

TEST_F(PerDrive, PollersRestartAsTheSameObject)
{
    start();
    DeviceDaemon* device = manager("KVXDV001");
    // Kept to compare with the manager's pointer after the restart. The waits below also use it,
    // so stopping must not delete the poller.
    ShortcutPoller* poller = device->_shortcutPoller;
    ASSERT_NE(poller, nullptr);
    EXPECT_TRUE(poller->isRunning());
    LinkClient& client = connectClient();
    client.send(CMT_STOP_BUTTON_POLLING, payload(QStringLiteral("KVXDV001")));
    // The stop request has no reply to wait for, so the poller's own state tells when it has been
    // carried out.
    ASSERT_TRUE(LinkClient::waitFor([&] { return !poller->isRunning(); }));
    client.send(CMT_START_BUTTON_POLLING, payload(QStringLiteral("KVXDV001")));
    ASSERT_TRUE(LinkClient::waitFor([&] { return poller->isRunning(); }));
    EXPECT_EQ(device->_shortcutPoller, poller);

    // Started twice: still one connection, so one broadcast per press.
    client.send(CMT_START_BUTTON_POLLING, payload(QStringLiteral("KVXDV001")));
    // Taking the broadcast before the next press keeps the two presses from falling into one poll.
    for (int press = 0; press < 2; ++press) {
        drive("duvo")->pressButton(false);
        ASSERT_TRUE(client.take(CMT_BUTTON_EVENT));
    }
    // A doubled connection would have delivered the first press twice before the second.
    EXPECT_EQ(client.count(CMT_BUTTON_EVENT), 0);
}

} // namespace
