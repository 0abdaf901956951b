// The alert poller and the button poller on a managed simulated drive.
#include "AlertPoller.h"
#include "CommunicationMessageType.h"
#include "ControllerFixture.h"

#include <KovixMail/EmailObject.h>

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
        // The manager's own poller would poll the same drive meanwhile.
        _device->stopAlertPoller();
        settings()->setValue(QStringLiteral("KVXDV001/Mail1"), QStringLiteral("ops@example.com"));
        _poller = std::make_unique<AlertPoller>(*_device, nullptr);
        _poller->_pollInterval = 20;
        // Heard on this thread, as the manager and the mail sender hear them: queued.
        QObject::connect(_poller.get(), &AlertPoller::alertDetected, &_receiver,
                         [this](SerializableAlertState state) { _alerts.append(state); });
        QObject::connect(_poller.get(), &AlertPoller::pushMail, &_receiver,
                         [this](KovixMail::EmailObject mail) { _mails.append(mail); });
    }
    void TearDown() override
    {
        _poller.reset();
        ControllerFixture::TearDown();
    }

    bool waitForAlerts(int count)
    {
        return LinkClient::waitFor([&] { return _alerts.size() >= count; });
    }

    QString mailParams(int index) const { return QString::fromUtf8(_mails.at(index).params); }

    DeviceDaemon* _device = nullptr;
    QObject _receiver;
    std::unique_ptr<AlertPoller> _poller;
    QList<SerializableAlertState> _alerts;
    QList<KovixMail::EmailObject> _mails;
};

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
};

TEST_F(ButtonPolling, ActionsOfShortAndLongPresses)
{
    settings()->setValue(QStringLiteral("Enable_Blink"), false);
    start();
    LinkClient& client = connectClient();

    // Long press without settings: nothing.
    drive("duvo")->pressButton(true);
    ASSERT_TRUE(pressReported());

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
    EXPECT_EQ(commands(), QStringList({QStringLiteral("open /Users/me/My Files/report one.pdf")}));

    // Out of range: nothing.
    settings()->setValue(QStringLiteral("KVXDV001/Event_ButtonClicked/action"), 7);
    drive("duvo")->pressButton(false);
    ASSERT_TRUE(pressReported());

    // The default action: the press is told and the application started.
    settings()->setValue(QStringLiteral("KVXDV001/Event_ButtonClicked/action"), 4);
    drive("duvo")->pressButton(false);
    LinkClient::Message message;
    ASSERT_TRUE(client.take(CMT_BUTTON_EVENT, &message));
    EXPECT_EQ(message.payload, payload(QStringLiteral("KVXDV001"), quint8(0)));
    ASSERT_TRUE(LinkClient::waitFor([&] { return commands().size() == 2; }));
    EXPECT_EQ(commands().last(), QStringLiteral("open %1/Applications/Kovix Quorvel.app").arg(_root.path()));
    // Only that press was told.
    EXPECT_EQ(client.count(CMT_BUTTON_EVENT), 0);
}

} // namespace
