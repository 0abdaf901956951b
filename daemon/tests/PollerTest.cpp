// The alert poller and the button poller on a managed simulated drive.
#include "AlertPoller.h"
#include "CommunicationMessageType.h"
#include "ControllerFixture.h"

#include <KovixMail/EmailObject.h>
#include <KovixMail/EmailSender.h>

namespace {

class AlertPolling : public ControllerFixture
{
protected:
    void SetUp() override
    {
        ControllerFixture::SetUp();
        start();
        _device = manager("KVXDV001");
        ASSERT_NE(_device, nullptr);
        // The manager's own pollers would talk to the same drive meanwhile.
        _device->stopAlertPoller();
        _device->stopButtonPoller();
        settings()->setValue(QStringLiteral("KVXDV001/Mail1"), QStringLiteral("ops@example.com"));
        makePoller(*_device);
    }
    void TearDown() override
    {
        _poller.reset();
        _owned.reset();
        ControllerFixture::TearDown();
    }

    // A poller on that manager, in place of the one before; it copies the record's alert state.
    void makePoller(const DeviceDaemon& device, KovixMail::EmailSender* sender = nullptr)
    {
        _poller = std::make_unique<AlertPoller>(device, sender);
        _poller->_pollInterval = 20;
        // Heard on this thread, as the manager and the mail sender hear them: queued.
        QObject::connect(_poller.get(), &AlertPoller::alertDetected, &_receiver,
                         [this](SerializableAlertState state) { _alerts.append(state); });
        QObject::connect(_poller.get(), &AlertPoller::pushMail, &_receiver,
                         [this](KovixMail::EmailObject mail) { _mails.append(mail); });
    }

    // Waits for the next mail and answers it as sent, as the mail sender would.
    bool takeMail(KovixMail::EmailObject* mail = nullptr)
    {
        const int index = _taken;
        if (!LinkClient::waitFor([&] { return _mails.size() > index; }))
            return false;
        ++_taken;
        if (mail != nullptr)
            *mail = _mails.at(index);
        _poller->resultMail(0);
        return true;
    }

    // Waits until the drive has answered at least one whole poll begun after this call (a
    // poll sends three commands).
    static bool waitForPolls()
    {
        const unsigned before = drive("duvo")->requestCount();
        return LinkClient::waitFor([&] { return drive("duvo")->requestCount() >= before + 6; });
    }

    bool waitForAlerts(int count)
    {
        return LinkClient::waitFor([&] { return _alerts.size() >= count; });
    }

    QString mailParams(int index) const { return QString::fromUtf8(_mails.at(index).params); }

    DeviceDaemon* _device = nullptr;
    std::unique_ptr<DeviceDaemon> _owned;
    QObject _receiver;
    std::unique_ptr<AlertPoller> _poller;
    QList<SerializableAlertState> _alerts;
    QList<KovixMail::EmailObject> _mails;
    int _taken = 0;
};

const QString Opening = QStringLiteral("{ \"hostname\" : \"Kovix Quorvel\", \"product_name\" : ");

TEST_F(AlertPolling, QuietDriveReportsOnceAndMailsNothing)
{
    _poller->start();
    ASSERT_TRUE(waitForAlerts(1));
    // A change after that is the next report; a second report of the first poll would be there first.
    drive("duvo")->setAlert("buzzer", true);
    ASSERT_TRUE(waitForAlerts(2));
    EXPECT_EQ(_alerts.size(), 2);
    EXPECT_EQ(_alerts.at(1).activeAlerts, 8);
    // The buzzer alone never asks for a mail.
    EXPECT_EQ(_mails.size(), 0);
}

TEST_F(AlertPolling, TemperatureAlertIsMailedWithTheDriveState)
{
    drive("duvo")->setAlert("temperature", true);
    _poller->start();
    ASSERT_TRUE(waitForAlerts(2));
    ASSERT_EQ(_mails.size(), 1);
    const KovixMail::EmailObject mail = _mails.at(0);
    EXPECT_EQ(mail.deviceId, QStringLiteral("KVXDV001"));
    EXPECT_EQ(mail.recipients, QStringList({QStringLiteral("ops@example.com")}));
    EXPECT_EQ(mail.type, QByteArray("QRV.Alert"));
    EXPECT_EQ(mail.productName, QByteArray("Duvo USB 3.0"));
    EXPECT_EQ(mailParams(0),
              QStringLiteral("{ \"hostname\" : \"Kovix Quorvel\", \"product_name\" : \"Duvo USB\","
                             "\"disk1\": \"OK\",\"disk2\": \"OK\",\"fan\" : \"OK\","
                             "\"temperature\" : \"Overheating\",\"RAID1_state\" : \"Operational\"}"));

    // Cleared: a change again, mailed as normal.
    drive("duvo")->setAlert("temperature", false);
    ASSERT_TRUE(LinkClient::waitFor([&] { return _mails.size() == 2; }));
    EXPECT_TRUE(mailParams(1).contains(QStringLiteral("\"temperature\" : \"Normal\"")));
}

// The documents' own example: a drive without fan alerts named Backup, two members in a RAID 1.
TEST_F(AlertPolling, ParameterTextOfADriveWithoutFanAlerts)
{
    drive("duvo")->change([](KovixSim::DriveState& s) { s.fanAlertSupported = false; });
    _device->fillAlert();
    _device->setDeviceName(QStringLiteral("Backup"));
    makePoller(*_device);
    // A RAID alert is a change to mail about; its flag is not part of the text.
    drive("duvo")->setAlert("raid", true);
    _poller->start();
    KovixMail::EmailObject mail;
    ASSERT_TRUE(takeMail(&mail));
    EXPECT_EQ(QString::fromUtf8(mail.params).toStdString(),
              "{ \"hostname\" : \"Kovix Quorvel\", \"product_name\" : \"Backup\",\"disk1\": \"OK\","
              "\"disk2\": \"OK\",\"temperature\" : \"Normal\",\"RAID1_state\" : \"Operational\"}");
}

// The two-disk case of the one model that has it: its member pairs mean nothing, so the
// mail asks to look at the LEDs, and only a change into or out of it counts.
TEST_F(AlertPolling, TwoDiskCase)
{
    ASSERT_TRUE(loadDuvoModel(QStringLiteral("Pairo TBT2 USB3"), false));
    _device->updateFromVuDevice();
    drive("duvo")->change([](KovixSim::DriveState& s) {
        s.raidVolumes[0].status = 0;
        s.raidVolumes[0].members = {1, 0};
    });
    _poller->start();
    ASSERT_TRUE(waitForAlerts(1));

    const QString check = QStringLiteral("Check hard drive LED for status");
    const QString lookAtTheLeds = Opening + QStringLiteral("\"Duvo USB\",\"disk1\": \"%1\",\"disk2\": \"%1\","
                                                           "\"fan\" : \"OK\",\"temperature\" : \"Normal\","
                                                           "\"RAID1_state\" : \"Degraded\"}")
                                                .arg(check);
    const struct
    {
        const char* name;
        uint8_t status;
        std::vector<uint8_t> members;
        QString mail; // empty: none
    } steps[] = {
        // From one operational member to another member, degraded: the case begins.
        {"into the case", 0x80, {0, 1}, lookAtTheLeds},
        {"other pair, still the case", 0x80, {1, 0}, QString()},
        {"no member pair", 0x80, {}, lookAtTheLeds},
        {"degraded with a failed member",
         0x80,
         {1, 12},
         Opening + QStringLiteral("\"Duvo USB\",\"disk1\": \"OK\",\"disk2\": \"Failed\",\"fan\" : \"OK\","
                                  "\"temperature\" : \"Normal\",\"RAID1_state\" : \"Degraded\"}")},
    };
    for (const auto& step : steps) {
        drive("duvo")->change([&](KovixSim::DriveState& s) {
            s.raidVolumes[0].status = step.status;
            s.raidVolumes[0].members = step.members;
        });
        if (step.mail.isEmpty()) {
            ASSERT_TRUE(waitForPolls()) << step.name;
            EXPECT_EQ(_mails.size(), _taken) << step.name;
            continue;
        }
        KovixMail::EmailObject mail;
        ASSERT_TRUE(takeMail(&mail)) << step.name;
        EXPECT_EQ(QString::fromUtf8(mail.params).toStdString(), step.mail.toStdString()) << step.name;
    }
}

// The addresses set among "/Mail1" to "/Mail5", in that order; none set, no mail.
TEST_F(AlertPolling, RecipientsOfTheMail)
{
    _poller->start();
    ASSERT_TRUE(waitForAlerts(1));
    const struct
    {
        QStringList stored;
        QStringList recipients;
    } cases[] = {
        {{"", "", "third@example.com", "", ""}, {"third@example.com"}},
        {{"one@example.com", "", "", "", "five@example.com"}, {"one@example.com", "five@example.com"}},
        {{"a@example.com", "b@example.com", "c@example.com", "d@example.com", "e@example.com"},
         {"a@example.com", "b@example.com", "c@example.com", "d@example.com", "e@example.com"}},
        {{"", "", "", "", ""}, {}},
    };
    bool temperature = false;
    for (const auto& c : cases) {
        for (int i = 0; i < 5; ++i)
            settings()->setValue(QStringLiteral("KVXDV001/Mail%1").arg(i + 1), c.stored.at(i));
        temperature = !temperature;
        drive("duvo")->setAlert("temperature", temperature);
        if (c.recipients.isEmpty()) {
            // The poll reports the change after it would have handed the mail over.
            ASSERT_TRUE(
                LinkClient::waitFor([&] { return _alerts.last().isTempAlertActive() == temperature; }));
            EXPECT_EQ(_mails.size(), _taken);
            continue;
        }
        KovixMail::EmailObject mail;
        ASSERT_TRUE(takeMail(&mail)) << c.stored.join(',').toStdString();
        EXPECT_EQ(mail.recipients, c.recipients);
    }
}

// A drive without RAID alerts has no RAID record to write about: no mail, the state is reported.
TEST_F(AlertPolling, NoRaidRecordNoMail)
{
    drive("duvo")->change([](KovixSim::DriveState& s) { s.raidAlertSupported = false; });
    _owned = std::make_unique<DeviceDaemon>(_device->_device, _controller.get(), nullptr);
    ASSERT_TRUE(_owned->_serializableDevice.alertState.raidStates.isEmpty());
    makePoller(*_owned);
    drive("duvo")->setAlert("temperature", true);
    _poller->start();
    ASSERT_TRUE(waitForAlerts(2));
    EXPECT_TRUE(_alerts.last().isTempAlertActive());
    ASSERT_TRUE(waitForPolls());
    EXPECT_EQ(_mails.size(), 0);
}

// After the first poll a new alert level alone is no change: nothing is reported.
TEST_F(AlertPolling, LevelAloneIsNoChange)
{
    _poller->start();
    ASSERT_TRUE(waitForAlerts(1));
    drive("duvo")->change([](KovixSim::DriveState& s) { s.alertLevel = 2; });
    ASSERT_TRUE(waitForPolls());
    EXPECT_EQ(_alerts.size(), 1);
}

TEST_F(AlertPolling, FailedMemberIsARaidChange)
{
    _poller->start();
    ASSERT_TRUE(waitForAlerts(1));
    drive("duvo")->change([](KovixSim::DriveState& s) { s.raidVolumes[0].members[1] = 12; });
    ASSERT_TRUE(LinkClient::waitFor([&] { return _mails.size() == 1; }));
    EXPECT_TRUE(mailParams(0).contains(QStringLiteral("\"disk2\": \"Failed\"")));
}

// Each step changes the members, so each is a RAID change and one mail.
TEST_F(AlertPolling, MailTextFollowsTheRaidVolume)
{
    _poller->start();
    ASSERT_TRUE(waitForAlerts(1));
    const struct
    {
        uint8_t type;
        uint8_t status;
        std::vector<uint8_t> members;
        QString disks;
        QString raid;
    } cases[] = {
        // At most four disk entries.
        {5,
         0,
         {1, 1, 1, 1, 1},
         "\"disk1\": \"OK\",\"disk2\": \"OK\",\"disk3\": \"OK\",\"disk4\": \"OK\",",
         "\"RAID5_state\" : \"Operational\"}"},
        {0x10, 0xC0, {1, 12}, "\"disk1\": \"OK\",\"disk2\": \"Failed\",", "\"RAID10_state\" : \"Broken\"}"},
        {6,
         0x81,
         {8, 1},
         "\"disk1\": \"Synchronizing\",\"disk2\": \"OK\",",
         "\"RAID5S_state\" : \"Synchronizing\"}"},
        {3,
         0x80,
         {1, 1, 1},
         // A JBOD lists as many members as the drive has slots.
         "\"disk1\": \"OK\",\"disk2\": \"OK\",",
         "\"JBOD_state\" : \"Degraded\"}"},
        {0, 1, {1}, "\"disk1\": \"OK\",", "\"RAID0_state\" : \"Building\"}"},
    };
    for (const auto& c : cases) {
        const int before = _mails.size();
        drive("duvo")->change([&](KovixSim::DriveState& s) {
            s.raidVolumes[0].type = c.type;
            s.raidVolumes[0].status = c.status;
            s.raidVolumes[0].members = c.members;
        });
        ASSERT_TRUE(LinkClient::waitFor([&] { return _mails.size() == before + 1; })) << c.raid.toStdString();
        const QString expected =
            QStringLiteral("{ \"hostname\" : \"Kovix Quorvel\", \"product_name\" : \"Duvo USB\",") + c.disks +
            QStringLiteral("\"fan\" : \"OK\",\"temperature\" : \"Normal\",") + c.raid;
        EXPECT_EQ(mailParams(before).toStdString(), expected.toStdString());
    }
}

TEST_F(AlertPolling, ChangesWithTheirNotificationOffAreNotMailed)
{
    settings()->setValue(QStringLiteral("KVXDV001/Notif_Temp"), false);
    settings()->setValue(QStringLiteral("KVXDV001/Notif_Fan"), false);
    _poller->start();
    ASSERT_TRUE(waitForAlerts(1));
    drive("duvo")->setAlert("temperature", true);
    drive("duvo")->setAlert("fan", true);
    ASSERT_TRUE(
        LinkClient::waitFor([&] { return _alerts.size() >= 2 && (_alerts.last().activeAlerts & 5) == 5; }));
    // The RAID change that follows is mailed; the earlier ones were not.
    drive("duvo")->change([](KovixSim::DriveState& s) { s.raidVolumes[0].members[0] = 8; });
    ASSERT_TRUE(LinkClient::waitFor([&] { return _mails.size() == 1; }));
    EXPECT_TRUE(mailParams(0).contains(QStringLiteral("\"disk1\": \"Synchronizing\"")));
}

TEST_F(AlertPolling, FailedMailIsSentAgainUntilOneSucceeds)
{
    _poller->start();
    ASSERT_TRUE(waitForAlerts(1));
    _poller->resultMail(1);
    ASSERT_TRUE(LinkClient::waitFor([&] { return _mails.size() >= 2; }));
    _poller->resultMail(0);
    // Once the success is heard, polls go quiet: a change is the next thing reported.
    const int mailsBefore = _mails.size();
    drive("duvo")->setAlert("buzzer", true);
    ASSERT_TRUE(LinkClient::waitFor([&] { return (_alerts.last().activeAlerts & 8) != 0; }));
    // At most the poll that was running when the success arrived may have mailed once more.
    EXPECT_LE(_mails.size(), mailsBefore + 1);
}

// A sender that is not configured drops the mails and gives no result: the poller's last mail
// waits until the test gives its result.
TEST_F(AlertPolling, AMailWantedWhileItsLastWaitsGoesAfterItsResult)
{
    KovixMail::EmailSender sender;
    makePoller(*_device, &sender);
    drive("duvo")->setAlert("temperature", true);
    _poller->start();
    ASSERT_TRUE(waitForAlerts(2));
    ASSERT_EQ(_mails.size(), 1);

    // A change worth a mail while the last one has no result: reported, not mailed.
    drive("duvo")->setAlert("fan", true);
    ASSERT_TRUE(LinkClient::waitFor([&] { return (_alerts.last().activeAlerts & 1) != 0; }));
    EXPECT_EQ(_mails.size(), 1);

    // Its result came, a success: the poll after it mails the state of then.
    _poller->resultMailFor(QStringLiteral("KVXDV001"), 0);
    ASSERT_TRUE(LinkClient::waitFor([&] { return _mails.size() == 2; }));
    EXPECT_TRUE(mailParams(1).contains(QStringLiteral("\"fan\" : \"Failed\"")) &&
                mailParams(1).contains(QStringLiteral("\"temperature\" : \"Overheating\"")))
        << mailParams(1).toStdString();
    _poller.reset();
}

class ButtonPolling : public ControllerFixture
{
protected:
    // Waits until the drive has reported its press to a poll.
    static bool pressReported()
    {
        return LinkClient::waitFor([] {
            for (uint8_t entry : drive("duvo")->state().buttons)
                if ((entry & 0x7F) == 1)
                    return false;
            return true;
        });
    }

    // Waits until the poll that took the press is done with it (it reads the settings after
    // the drive's answer): the next poll has begun. Only the button poller may talk to the drive.
    static bool pressHandled()
    {
        if (!pressReported())
            return false;
        const unsigned seen = drive("duvo")->requestCount();
        return LinkClient::waitFor([&] { return drive("duvo")->requestCount() > seen; });
    }
};

TEST_F(ButtonPolling, ActionsOfShortAndLongPresses)
{
    settings()->setValue(QStringLiteral("Enable_Blink"), false);
    start();
    manager("KVXDV001")->stopAlertPoller();
    LinkClient& client = connectClient();

    // Long press without settings: nothing.
    drive("duvo")->pressButton(true);
    ASSERT_TRUE(pressHandled());

    // Standby now: no message.
    const unsigned standby = drive("duvo")->state().standbyRequests;
    settings()->setValue(QStringLiteral("KVXDV001/Event_ButtonClicked/action"), 6);
    drive("duvo")->pressButton(false);
    ASSERT_TRUE(LinkClient::waitFor([&] { return drive("duvo")->state().standbyRequests == standby + 1; }));

    // A custom action: the path reaches open whole.
    settings()->setValue(QStringLiteral("KVXDV001/Event_ButtonClicked/action"), 0);
    settings()->setValue(QStringLiteral("KVXDV001/Event_ButtonClicked/options"),
                         QStringLiteral("/Users/me/My Files/report one.pdf"));
    drive("duvo")->pressButton(false);
    ASSERT_TRUE(LinkClient::waitFor([&] { return !commands().isEmpty(); }));
    EXPECT_EQ(
        commandArguments(),
        QList<QStringList>({{QStringLiteral("open"), QStringLiteral("/Users/me/My Files/report one.pdf")}}));

    // Out of range: nothing.
    settings()->setValue(QStringLiteral("KVXDV001/Event_ButtonClicked/action"), 7);
    drive("duvo")->pressButton(false);
    ASSERT_TRUE(pressHandled());

    // The default action: the press is told and the application started.
    settings()->setValue(QStringLiteral("KVXDV001/Event_ButtonClicked/action"), 4);
    drive("duvo")->pressButton(false);
    LinkClient::Message message;
    ASSERT_TRUE(client.take(CMT_BUTTON_EVENT, &message));
    EXPECT_EQ(message.payload, payload(QStringLiteral("KVXDV001"), quint8(0)));
    ASSERT_TRUE(LinkClient::waitFor([&] { return commands().size() == 2; }));
    EXPECT_EQ(commandArguments().last(),
              QStringList({QStringLiteral("open"),
                           _root.path() + QStringLiteral("/Applications/Kovix Quorvel.app")}));
    // Only that press was told.
    EXPECT_EQ(client.count(CMT_BUTTON_EVENT), 0);
}

} // namespace
