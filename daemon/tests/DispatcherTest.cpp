// The link's messages against the controller, over real connections, on simulated drives.
#include "AlertPoller.h"
#include "CommunicationMessageType.h"
#include "ControllerFixture.h"
#include "SerializableDevice.h"

#include <HandOff.h>

namespace {

using Message = LinkClient::Message;

// Sends requests to a running controller over link connections and checks the replies, the
// broadcasts, the managers' records and the state of the simulated drives. Tests call start()
// before connecting, then send a message and take the answer from a client; a second client shows
// whether an answer went to everybody or to the sender alone. Events that no request can cause are
// raised by calling the controller or a manager directly. Where nothing should arrive, a
// CMT_DATA_VERSION request is sent afterwards: once its answer is there, the earlier request has
// been handled and a missing message really is missing.
SerializableDevice Record(const QByteArray& bytes)
{
    PayloadReader in(bytes);
    SerializableDevice device;
    in >> device;
    return device;
}

// The wire form of an empty string: a count of 0 (a null string is FF FF FF FF).
const QByteArray EmptyString = QByteArray::fromHex("00000000");

class Dispatcher : public ControllerFixture
{
};

TEST_F(Dispatcher, UnhandledTypesAnswerOnlyTheSenderWithANullMessage)
{
    start();
    LinkClient& asking = connectClient();
    LinkClient& other = connectClient();
    // Each reply is taken before the next type is sent, so a missing one is reported with its own
    // number.
    for (quint32 type : {0u, 2u, 3u, 4u, 6u, 8u, 12u, 15u, 17u, 32u, 40u}) {
        asking.send(type, payload(QStringLiteral("KVXDV001")));
        Message reply;
        ASSERT_TRUE(asking.take(CMT_UNKNOWN, &reply)) << type;
        // isNull() is stricter than isEmpty(): the reply must have no payload at all, not one of
        // length zero.
        EXPECT_TRUE(reply.payload.isNull()) << type;
    }
    asking.send(CMT_DATA_VERSION);
    // The version answer goes to every client, so it reaches this one too, behind any CMT_UNKNOWN
    // wrongly sent to it. That makes the count of 0 below conclusive.
    ASSERT_TRUE(other.take(CMT_DATA_VERSION));
    EXPECT_EQ(other.count(CMT_UNKNOWN), 0);
    EXPECT_EQ(asking.count(CMT_UNKNOWN), 0);
}

// A catalogue that names no version: message 1 carries an empty version, not a null one.
TEST_F(Dispatcher, CatalogueWithoutAVersionAnswersAnEmptyOne)
{
    start();
    LinkClient& client = connectClient();
    const QString catalogue = _root.path() + QStringLiteral("/unversioned.xml");
    QFile file(catalogue);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<?xml version=\"1.0\"?>\n<devices>\n</devices>\n");
    // Closed before loading, since the written text may still sit in the file object's buffer.
    file.close();
    ASSERT_TRUE(_controller->loadKovixDevicesFromFile(catalogue));
    Message message;
    // Nothing was requested yet: loading a catalogue announces its version by itself, to the
    // clients connected at that moment. The request further down must give the same bytes.
    ASSERT_TRUE(client.take(CMT_DATA_VERSION, &message));
    EXPECT_EQ(message.payload.toHex().toStdString(), EmptyString.toHex().toStdString());
    client.send(CMT_DATA_VERSION);
    ASSERT_TRUE(client.take(CMT_DATA_VERSION, &message));
    EXPECT_EQ(message.payload.toHex().toStdString(), EmptyString.toHex().toStdString());
}

TEST_F(Dispatcher, DeviceListGoesToEveryClientInOrderOfAcceptance)
{
    // The Quillo first, then the Duvo: not the order of their serials.
    start(1, KOVIX_DAEMON_TEST_HARDWARE, [] {
        // With the Duvo gone at first, the Quillo is accepted before it; the Duvo is plugged in
        // again below.
        ASSERT_TRUE(KovixSim::Simulation::instance().detach("duvo"));
        ASSERT_TRUE(KovixSim::Simulation::instance().attach("quillo"));
    });
    ASSERT_TRUE(plug("duvo", 2));
    LinkClient& asking = connectClient();
    LinkClient& other = connectClient();
    asking.send(CMT_GET_DEVICES);
    for (LinkClient* client : {&asking, &other}) {
        Message first, second;
        ASSERT_TRUE(client->take(CMT_ADD_DEVICE, &first));
        ASSERT_TRUE(client->take(CMT_ADD_DEVICE, &second));
        // Compared as lists, so the order counts. Sorting by serial would put KVXDV001 first and
        // fail here.
        EXPECT_EQ(QStringList({Record(first.payload).serial, Record(second.payload).serial}),
                  QStringList({QStringLiteral("KVXQL001"), QStringLiteral("KVXDV001")}));
    }
}

TEST_F(Dispatcher, LedRepliesTheRequestedValueAndSetsKnownDrives)
{
    start();
    LinkClient& client = connectClient();
    Message reply;

    // A serial nobody has still gets its request echoed, so the reply does not tell whether a
    // drive was found.
    client.send(CMT_SET_LED, payload(QStringLiteral("NOSUCH"), true));
    ASSERT_TRUE(client.take(CMT_SET_LED, &reply));
    EXPECT_EQ(reply.payload, payload(QStringLiteral("NOSUCH"), true));

    ASSERT_TRUE(ask(client, CMT_SET_LED, payload(QStringLiteral("KVXDV001"), false), &reply));
    EXPECT_EQ(reply.payload, payload(QStringLiteral("KVXDV001"), false));
    EXPECT_FALSE(drive("duvo")->state().blueLed);
    EXPECT_EQ(manager("KVXDV001")->_serializableDevice.blueFrontLed, 0);

    // A drive that refuses the command: the reply still names the requested value, the record
    // keeps what the drive has.
    drive("duvo")->injectFault({KovixSim::FaultKind::CheckCondition});
    ASSERT_TRUE(ask(client, CMT_SET_LED, payload(QStringLiteral("KVXDV001"), true), &reply));
    // Cleared before the checks, so that the fault affects this one request only.
    drive("duvo")->clearFaults();
    EXPECT_EQ(reply.payload, payload(QStringLiteral("KVXDV001"), true));
    EXPECT_FALSE(drive("duvo")->state().blueLed);
    // The LED was switched off above, so a record that merely followed the request would hold 1
    // here.
    EXPECT_EQ(manager("KVXDV001")->_serializableDevice.blueFrontLed, 0);
}

TEST_F(Dispatcher, RenameKeepsTheWholeNameInTheRecord)
{
    start();
    LinkClient& client = connectClient();
    const QString twenty = QStringLiteral("Backup of the studio");
    // The name has to be longer than the sixteen characters the drive keeps, or the record and the
    // drive could not differ.
    ASSERT_EQ(twenty.size(), 20);
    Message reply;
    ASSERT_TRUE(ask(client, CMT_SET_DEVICE_NAME, payload(QStringLiteral("KVXDV001"), twenty), &reply));
    // The reply holds the serial, whether the rename worked, and the requested name in full.
    EXPECT_EQ(reply.payload, payload(QStringLiteral("KVXDV001"), true, twenty));
    EXPECT_EQ(manager("KVXDV001")->_serializableDevice.deviceName, twenty);
    // The drive has only "Backup of the st", while the record keeps all twenty characters.
    EXPECT_EQ(drive("duvo")->state().deviceName, twenty.left(16).toStdString());

    client.send(CMT_SET_DEVICE_NAME, payload(QStringLiteral("NOSUCH"), twenty));
    ASSERT_TRUE(client.take(CMT_SET_DEVICE_NAME, &reply));
    EXPECT_EQ(reply.payload, payload(QStringLiteral("NOSUCH"), false, twenty));

    // A drive that refuses the new name keeps its old one, in the record too.
    drive("duvo")->injectFault({KovixSim::FaultKind::CheckCondition});
    ASSERT_TRUE(ask(client, CMT_SET_DEVICE_NAME, payload(QStringLiteral("KVXDV001"), QStringLiteral("Other")),
                    &reply));
    drive("duvo")->clearFaults();
    EXPECT_EQ(reply.payload, payload(QStringLiteral("KVXDV001"), false, QStringLiteral("Other")));
    // Still the full name, so the record was neither given the refused one nor filled again from
    // the drive's shortened copy.
    EXPECT_EQ(manager("KVXDV001")->_serializableDevice.deviceName, twenty);
}

TEST_F(Dispatcher, PowerSavingAndStandby)
{
    start();
    LinkClient& client = connectClient();
    Message reply;
    // The request carries the drive's standby code itself, not minutes as the stored EcoTime does:
    // 242 reaches the drive unchanged.
    ASSERT_TRUE(
        ask(client, CMT_SET_ECO_STATUS, payload(QStringLiteral("KVXDV001"), qint32(242), true), &reply));
    EXPECT_EQ(reply.payload, payload(QStringLiteral("KVXDV001"), true));
    EXPECT_EQ(drive("duvo")->state().standbyCode, 242);

    client.send(CMT_SET_ECO_STATUS, payload(QStringLiteral("NOSUCH"), qint32(242), true));
    ASSERT_TRUE(client.take(CMT_SET_ECO_STATUS, &reply));
    // The flag in the reply is the outcome, not an echo: true was asked for and false comes back
    // for an unknown drive.
    EXPECT_EQ(reply.payload, payload(QStringLiteral("NOSUCH"), false));

    // Counted from the current value, as the drive may have had standby requests before.
    const unsigned before = drive("duvo")->state().standbyRequests;
    client.send(CMT_ECO_STANDBY_NOW, payload(QStringLiteral("KVXDV001")));
    ASSERT_TRUE(LinkClient::waitFor([&] { return drive("duvo")->state().standbyRequests == before + 1; }));
    // A truncated request reads an empty serial, which names no drive.
    client.send(CMT_ECO_STANDBY_NOW);
    client.send(CMT_DATA_VERSION);
    ASSERT_TRUE(client.take(CMT_DATA_VERSION));
    EXPECT_EQ(drive("duvo")->state().standbyRequests, before + 1);
}

TEST_F(Dispatcher, LoginItemFollowsTheRequests)
{
    start();
    LinkClient& client = connectClient();
    Message reply;
    client.send(CMT_GET_LOGIN_ITEM);
    ASSERT_TRUE(client.take(CMT_GET_LOGIN_ITEM, &reply));
    EXPECT_EQ(reply.payload, payload(true));

    EXPECT_EQ(agentRunAtLoad(), 1);

    // Each request sets the setting and the launch agent's "RunAtLoad" alike.
    client.send(CMT_REMOVE_LOGIN_ITEM);
    // The removal is not confirmed by a message taken here; asking on the same connection
    // afterwards gives the value it left behind.
    client.send(CMT_GET_LOGIN_ITEM);
    ASSERT_TRUE(client.take(CMT_GET_LOGIN_ITEM, &reply));
    EXPECT_EQ(reply.payload, payload(false));
    EXPECT_FALSE(settings()->value("Enable_Login_Item").toBool());
    EXPECT_EQ(agentRunAtLoad(), 0);

    client.send(CMT_ADD_LOGIN_ITEM);
    client.send(CMT_GET_LOGIN_ITEM);
    ASSERT_TRUE(client.take(CMT_GET_LOGIN_ITEM, &reply));
    EXPECT_EQ(reply.payload, payload(true));
    EXPECT_EQ(agentRunAtLoad(), 1);
}

TEST_F(Dispatcher, ActivationIsBroadcastWithANullPayload)
{
    start();
    LinkClient& launcher = connectClient();
    LinkClient& application = connectClient();
    launcher.send(CMT_ACTIVATE_GUI);
    Message message;
    // This client sent nothing, so receiving the message shows the broadcast; the sender gets it
    // as well.
    ASSERT_TRUE(application.take(CMT_ACTIVATE_GUI, &message));
    EXPECT_TRUE(message.payload.isNull());
    ASSERT_TRUE(launcher.take(CMT_ACTIVATE_GUI));
}

TEST_F(Dispatcher, ButtonPressNobodyHeardIsKeptForOneRequest)
{
    start();
    // Called before any client connects, so the press has no listener and is held back.
    _controller->pushButtonMessage(QStringLiteral("KVXDV001"), 1);
    LinkClient& client = connectClient();
    client.send(CMT_GET_LAST_BUTTON);
    Message message;
    ASSERT_TRUE(client.take(CMT_BUTTON_EVENT, &message));
    EXPECT_EQ(message.payload, payload(QStringLiteral("KVXDV001"), quint8(1)));
    client.send(CMT_GET_LAST_BUTTON);
    ASSERT_TRUE(client.take(CMT_BUTTON_EVENT, &message));
    // The first request used up the stored press, so the second is answered with a null payload
    // instead of the same press again.
    EXPECT_TRUE(message.payload.isNull());

    // Heard at once: nothing left for a later request.
    _controller->pushButtonMessage(QStringLiteral("KVXDV001"), 0);
    ASSERT_TRUE(client.take(CMT_BUTTON_EVENT, &message));
    EXPECT_EQ(message.payload, payload(QStringLiteral("KVXDV001"), quint8(0)));
    client.send(CMT_GET_LAST_BUTTON);
    ASSERT_TRUE(client.take(CMT_BUTTON_EVENT, &message));
    EXPECT_TRUE(message.payload.isNull());

    // Asked for while nobody listens: the press is gone all the same.
    _clients.clear();
    // The controller notices closed connections only after a while. A press sent earlier could
    // still count as heard, and the case would not be tested. References to the old clients must
    // not be used from here on.
    ASSERT_TRUE(LinkClient::waitFor([&] { return _controller->clients().isEmpty(); }));
    _controller->pushButtonMessage(QStringLiteral("KVXDV001"), 1);
    // Called directly, since without a connection no client can send the request.
    _controller->sendLastButtonMessage();
    LinkClient& late = connectClient();
    late.send(CMT_GET_LAST_BUTTON);
    ASSERT_TRUE(late.take(CMT_BUTTON_EVENT, &message));
    EXPECT_TRUE(message.payload.isNull());
}

// This bundle names no update server: the check fails and says so to every client.
TEST_F(Dispatcher, UpdateCheckWithoutAServerReportsAnError)
{
    start();
    LinkClient& asking = connectClient();
    LinkClient& other = connectClient();
    asking.send(CMT_CHECK_QRV_VERSION);
    Message message;
    ASSERT_TRUE(other.take(CMT_CHECK_QRV_VERSION, &message));
    // One byte 01 for the error, then the four zero bytes of an empty version.
    EXPECT_EQ(message.payload.toHex().toStdString(), ("01" + EmptyString.toHex()).toStdString());
    ASSERT_TRUE(asking.take(CMT_CHECK_QRV_VERSION));
    // Nothing known, so no change log to answer with.
    asking.send(CMT_GET_CHANGELOG);
    asking.send(CMT_DATA_VERSION);
    ASSERT_TRUE(asking.take(CMT_DATA_VERSION));
    EXPECT_EQ(asking.count(CMT_GET_CHANGELOG), 0);
}

TEST_F(Dispatcher, UpdateResultsBecomeBroadcasts)
{
    start();
    LinkClient& client = connectClient();
    struct Case
    {
        // All three rounds pass "2.1.0", but only result 1 sends it on; the other two must replace
        // it with an empty string.
        int result;
        QByteArray expected;
    } cases[] = {// Up to date and error: false or true, then an empty string.
                 {0, QByteArray::fromHex("00") + EmptyString},
                 {1, payload(false, QStringLiteral("2.1.0"))},
                 {2, QByteArray::fromHex("01") + EmptyString}};
    for (const Case& c : cases) {
        // Invoked by name, so a renamed method or changed parameter types still compile. The
        // mistake would show only as a message that never arrives.
        QMetaObject::invokeMethod(_controller.get(), "endCheckLastVersion", Q_ARG(int, c.result),
                                  Q_ARG(QString, QStringLiteral("2.1.0")));
        Message message;
        ASSERT_TRUE(client.take(CMT_CHECK_QRV_VERSION, &message)) << c.result;
        EXPECT_EQ(message.payload.toHex().toStdString(), c.expected.toHex().toStdString()) << c.result;
    }
    Message message;
    QMetaObject::invokeMethod(_controller.get(), "progressQRVDownload", Q_ARG(qint64, 5), Q_ARG(qint64, 10),
                              Q_ARG(int, 0));
    ASSERT_TRUE(client.take(CMT_DOWNLOAD_QRV_UPDATE, &message));
    EXPECT_EQ(message.payload, payload(qint64(5), qint64(10), QStringLiteral("Downloading..."), qint32(0)));
    // Result 3 is reported as a progress message with both byte counts 0 and the result as its
    // last field, while result 2 below ends the download with a message of its own that carries
    // the text.
    QMetaObject::invokeMethod(_controller.get(), "endQRVDownload", Q_ARG(int, 3), Q_ARG(QString, QString()));
    ASSERT_TRUE(client.take(CMT_DOWNLOAD_QRV_UPDATE, &message));
    EXPECT_EQ(message.payload,
              payload(qint64(0), qint64(0), QStringLiteral("Error downloading data"), qint32(3)));
    QMetaObject::invokeMethod(_controller.get(), "endQRVDownload", Q_ARG(int, 2), Q_ARG(QString, "done"));
    ASSERT_TRUE(client.take(CMT_END_QRV_UPDATE, &message));
    EXPECT_EQ(message.payload, payload(QStringLiteral("done")));
}

// Alert polling asked for twice still broadcasts each alert once.
TEST_F(Dispatcher, AlertPollingStartedTwiceBroadcastsOnce)
{
    start();
    LinkClient& client = connectClient();
    const QByteArray serial = payload(QStringLiteral("KVXDV001"));
    client.send(CMT_STOP_ALERT_POLLING, serial);
    AlertPoller* poller = manager("KVXDV001")->_alertPoller;
    ASSERT_NE(poller, nullptr);
    ASSERT_TRUE(LinkClient::waitFor([&] { return !poller->isRunning(); }));
    HandOff::take(poller); // its thread has ended
    poller->_pollInterval = 20;
    client.send(CMT_START_ALERT_POLLING, serial);
    client.send(CMT_START_ALERT_POLLING, serial);

    auto active = [](quint8 bits) {
        return [bits](const QByteArray& bytes) {
            PayloadReader in(bytes);
            QString serial;
            SerializableAlertState state;
            in >> serial >> state;
            return state.activeAlerts == bits;
        };
    };
    // The restarted poller's first report, then the temperature alert, which sounds the buzzer.
    ASSERT_TRUE(client.take(CMT_ALERT, nullptr, active(0)));
    drive("duvo")->setAlert("temperature", true);
    ASSERT_TRUE(client.take(CMT_ALERT, nullptr, active(12)));
    drive("duvo")->setAlert("fan", true);
    ASSERT_TRUE(client.take(CMT_ALERT, nullptr, active(13)));
    // A second connection would have delivered the temperature alert twice before this.
    EXPECT_FALSE(client.take(CMT_ALERT, nullptr, active(12), 0));
}

// After alert polling is switched off, a poller's report still on its way to the drive's
// manager is not broadcast; switched on again, the reports are.
TEST_F(Dispatcher, AlertsStayQuietAfterPollingIsSwitchedOff)
{
    start();
    LinkClient& client = connectClient();
    const QByteArray serial = payload(QStringLiteral("KVXDV001"));
    DeviceDaemon* duvo = manager("KVXDV001");
    ASSERT_NE(duvo->_alertPoller, nullptr);
    client.send(CMT_STOP_ALERT_POLLING, serial);
    ASSERT_TRUE(LinkClient::waitFor([&] { return !duvo->_alertPoller->isRunning(); }));
    LinkClient::Message message;
    // Removes the alerts broadcast before the stop, which would otherwise be mistaken for the late
    // one. With a wait of 0, take() returns false as soon as none is left.
    while (client.take(CMT_ALERT, &message, nullptr, 0)) {
    }

    SerializableAlertState late;
    late.activeAlerts = 4;
    late.alertLevel = 1;
    // Handed straight to the manager, as a report would be that left the poller just before it
    // stopped. The manager itself has to drop it, since a stopped poller cannot take it back.
    duvo->alertDetected(late);
    client.send(CMT_DATA_VERSION);
    ASSERT_TRUE(client.take(CMT_DATA_VERSION));
    EXPECT_FALSE(client.take(CMT_ALERT, nullptr, nullptr, 0));

    // The restarted poller's first report is broadcast again.
    client.send(CMT_START_ALERT_POLLING, serial);
    EXPECT_TRUE(client.take(CMT_ALERT));
}

} // namespace
