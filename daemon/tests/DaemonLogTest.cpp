// The controller's own log lines, read back from the log file, byte for byte after the date.
#include "CommunicationMessageType.h"
#include "CommunicationPortFile.h"
#include "DaemonLogFixture.h"
#include "PropertyListFormat.h"
#include "SerializableDevice.h"

#include <VuDeviceDiskObject.h>

namespace {

TEST_F(DaemonLogLines, StartUpAndTheDriveSummary)
{
    start();
    const SerializableDevice& record = manager("KVXDV001")->_serializableDevice;
    const QString summary =
        QStringLiteral(
            "serial: \"%1\" - deviceName: \"%2\" - marketingName: \"%3\" - marketingModel: \"%4\" - "
            "connectionType: \"%10\" - iconPath: \"%5\" - totalSize: \"%6\" - usedSize: \"%7\" - "
            "freeSize: \"%8\" - capacity: \"%9\" - redFrontLed: \"%11\" - blueFrontLed: \"%12\" - "
            "nbBtn: \"%13\" - firmwareVersion: \"Empty\"")
            .arg(QStringLiteral("KVXDV001"), QStringLiteral("Duvo USB"), record.marketingName,
                 record.marketingModel, record.iconPath, QString::number(record.totalSize),
                 QString::number(record.usedSize), QString::number(record.freeSize),
                 QString::number(record.capacity))
            .arg(int(record.connectionType))
            .arg(int(record.redFrontLed))
            .arg(int(record.blueFrontLed))
            .arg(int(record.nbBtn));
    for (const QString& line :
         {QStringLiteral("ControllerDaemon::ControllerDaemon INFO : Enable Run at Load"),
          QStringLiteral(
              "ControllerDaemon::event INFO : Finish creating DeviceDaemon and running it's threads"),
          QStringLiteral("ControllerDaemon::sendDeviceToGUI INFO : ") + summary})
        EXPECT_TRUE(waitForLine(line)) << line.toStdString() << "\n" << lines().join('\n').toStdString();
}

// Drive texts reach the log by the 8-bit conversion: a renamed drive's "é" is one byte.
TEST_F(DaemonLogLines, DriveTextsAreLoggedInEightBits)
{
    start();
    LinkClient& client = connectClient();
    client.send(CMT_SET_DEVICE_NAME, payload(QStringLiteral("KVXDV001"), QStringLiteral("Caf\u00e9")));
    ASSERT_TRUE(client.take(CMT_SET_DEVICE_NAME));
    client.send(CMT_GET_DEVICES);
    ASSERT_TRUE(client.take(CMT_ADD_DEVICE));
    auto logged = [this] {
        QFile file(_logFile);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const QByteArray summary =
        "ControllerDaemon::sendDeviceToGUI INFO : serial: \"KVXDV001\" - deviceName: \"Caf\xE9\" - ";
    EXPECT_TRUE(LinkClient::waitFor([&] { return logged().contains(summary); })) << logged().constData();
    EXPECT_FALSE(logged().contains("Caf\xC3\xA9"));
}

// Each refusal names the drive by its discovery serial.
TEST_F(DaemonLogLines, RefusedDrivesSayWhy)
{
    start();
    const QString warning = QStringLiteral("ControllerDaemon::vufilterFunction WARNING : ");
    auto refused = [&](const QString& why) {
        return LinkClient::waitFor([&] {
            for (const QString& line : lines()) {
                const QString serial = line.mid(warning.size(), line.size() - warning.size() - why.size());
                if (line.startsWith(warning) && line.endsWith(why) && !serial.isEmpty() &&
                    serial == serial.toUpper() && !serial.contains(QLatin1Char(' ')))
                    return true;
            }
            return false;
        });
    };
    manager("KVXDV001")->stopAlertPoller();
    manager("KVXDV001")->stopButtonPoller();
    const QString serial = QString::fromStdString(manager("KVXDV001")->_device->serial());

    // Together, since discovery waits a while for a drive's volumes: a drive that does not answer
    // the vendor command set, and the managed drive, tested again once its disk is gone.
    drive("quillo")->change([](KovixSim::DriveState& s) { s.speaksVendor = false; });
    ASSERT_TRUE(KovixSim::Simulation::instance().attach("quillo"));
    ASSERT_TRUE(KovixSim::Simulation::instance().detach("duvo-media", true));
    EXPECT_TRUE(refused(QStringLiteral(" doesn't respond to capabilities Kovix Command.")));
    EXPECT_TRUE(waitForLine(warning + serial + QStringLiteral(" support Kovix Commands, but has no disk.")));

    // A catalogue without the model.
    ASSERT_TRUE(_controller->loadKovixDevicesFromFile(QStringLiteral(KOVIX_DAEMON_TEST_DATA "/chips.xml")));
    ASSERT_TRUE(KovixSim::Simulation::instance().detach("quillo", true));
    ASSERT_TRUE(KovixSim::Simulation::instance().attach("quillo"));
    EXPECT_TRUE(refused(QStringLiteral(" doesn't support Kovix Commands.")));
    EXPECT_TRUE(_controller->devices().isEmpty());
}

// Clients find the server only through the port file: one that cannot be written is told, with
// the reason.
TEST_F(DaemonLogLines, UnwritablePortFileIsTold)
{
    ASSERT_TRUE(QDir().mkpath(CommunicationPortFile::path()));
    start();
    const QString error =
        QStringLiteral("ControllerDaemon::startServer ERROR : Port file %1 cannot be written: ")
            .arg(CommunicationPortFile::path());
    ASSERT_TRUE(LinkClient::waitFor([&] { return !lines().filter(error).isEmpty(); }))
        << lines().join('\n').toStdString();
    const QString line = lines().filter(error).first();
    EXPECT_TRUE(line.startsWith(error) && line.size() > error.size()) << line.toStdString();
}

TEST_F(DaemonLogLines, RequestsThatLog)
{
    start();
    // Message 31 with nobody listed, then with a client.
    _controller->sendLastButtonMessage();
    EXPECT_TRUE(waitForLine(
        QStringLiteral("ControllerDaemon::sendLastButtonMessage INFO : Send push button without succes")));
    LinkClient& client = connectClient();
    client.send(CMT_GET_LAST_BUTTON);
    EXPECT_TRUE(waitForLine(
        QStringLiteral("ControllerDaemon::sendLastButtonMessage INFO : Send push button with succes")));

    client.send(CMT_ADD_LOGIN_ITEM);
    EXPECT_TRUE(waitForLine(QStringLiteral("ControllerDaemon::messageReceived INFO : CMT_ADD_LOGIN_ITEM")));
    client.send(CMT_REMOVE_LOGIN_ITEM);
    EXPECT_TRUE(
        waitForLine(QStringLiteral("ControllerDaemon::messageReceived INFO : CMT_REMOVE_LOGIN_ITEM")));
    // No download yet: the installer path is empty, and nothing is run.
    client.send(CMT_END_QRV_UPDATE);
    EXPECT_TRUE(waitForLine(QStringLiteral(
        "ControllerDaemon::messageReceived : CMT_END_QRV_UPDATE INFO : Running installer from \"\".")));
    EXPECT_TRUE(commands().filter(QStringLiteral("install")).isEmpty());
}

// Texts from outside that would forge a second line with a date and level of their choosing:
// a client's log line, a drive name a client set, a mail line.
TEST_F(DaemonLogLines, OutsideTextsStayOneLine)
{
    start();
    LinkClient& client = connectClient();
    const QString forged = QStringLiteral("\n01/01/2026, 00:00:00:000 : Service::stop() ERROR : forged");
    const QString escaped = QStringLiteral("\\n01/01/2026, 00:00:00:000 : Service::stop() ERROR : forged");

    client.send(CMT_LOG_MESSAGE, payload(QStringLiteral("QRV\r") + forged, QStringLiteral("saved") + forged));
    ASSERT_TRUE(waitForLine(QStringLiteral("QRV\\r") + escaped + QStringLiteral(" INFO : saved") + escaped))
        << lines().join('\n').toStdString();

    client.send(CMT_SET_DEVICE_NAME, payload(QStringLiteral("KVXDV001"), QStringLiteral("Duvo") + forged));
    ASSERT_TRUE(client.take(CMT_SET_DEVICE_NAME));
    client.send(CMT_GET_DEVICES);
    ASSERT_TRUE(LinkClient::waitFor([&] {
        return !lines()
                    .filter(QStringLiteral("deviceName: \"Duvo") + escaped + QStringLiteral("\""))
                    .isEmpty();
    })) << lines().join('\n').toStdString();

    _controller->logMessage(QStringLiteral("Mail request content : to=a@example.com") + forged);
    ASSERT_TRUE(
        waitForLine(QStringLiteral("EmailSender INFO : Mail request content : to=a@example.com") + escaped));

    for (const QString& line : lines())
        EXPECT_FALSE(line.startsWith(QStringLiteral("Service::stop() ERROR"))) << line.toStdString();
}

// A drive's serial comes from outside as well: a USB serial number that would forge a line stays
// in the press line and in the refusal line.
TEST_F(DaemonLogLines, DriveSerialsStayOneLine)
{
    QFile original(QStringLiteral(KOVIX_DAEMON_TEST_HARDWARE));
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    QByteArray machine = original.readAll();
    const QByteArray serialProperty = "<property key=\"USB Serial Number\">KVXDV0000001</property>";
    ASSERT_TRUE(machine.contains(serialProperty));
    machine.replace(serialProperty, "<property key=\"USB Serial Number\">KVXDV0000001&#10;01/01/2026, "
                                    "00:00:00:000 : Service::stop() ERROR : forged</property>");
    const QString hardware = _root.path() + QStringLiteral("/forged-serial.xml");
    QFile file(hardware);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(machine);
    file.close();
    // Discovery upper-cases the serial; a model that takes it as the record's serial puts it in
    // the per-drive lines too.
    const QByteArray escaped = "KVXDV0000001\\n01/01/2026, 00:00:00:000 : SERVICE::STOP() ERROR : FORGED";
    start(1, QFile::encodeName(hardware).constData());
    LinkClient& client = connectClient();
    ASSERT_TRUE(loadDuvoModel(QStringLiteral("Duvo"), true));
    ASSERT_TRUE(KovixSim::Simulation::instance().detach("duvo"));
    ASSERT_TRUE(LinkClient::waitFor([&] { return _controller->devices().isEmpty(); }));
    ASSERT_TRUE(plug("duvo", 1));
    ASSERT_TRUE(LinkClient::waitFor([&] { return manager("KVXDV001") == nullptr; }));

    settings()->setValue(QStringLiteral("Enable_Logs"), true);
    drive("duvo")->pressButton(false);
    ASSERT_TRUE(client.take(CMT_BUTTON_EVENT));

    // Tested again when its volume goes, under a catalogue without the model.
    ASSERT_TRUE(_controller->loadKovixDevicesFromFile(QStringLiteral(KOVIX_DAEMON_TEST_DATA "/chips.xml")));
    ASSERT_TRUE(KovixSim::Simulation::instance().unmount("/dev/disk2s1"));

    auto logged = [this] {
        QFile log(_logFile);
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    };
    for (const QByteArray& line :
         {"ShortcutPooler INFO : The button is pressed (serial=" + escaped + ")\n",
          "ControllerDaemon::vufilterFunction WARNING : " + escaped + " doesn't support Kovix Commands.\n"})
        EXPECT_TRUE(LinkClient::waitFor([&] { return logged().contains(line); })) << line.constData() << "\n"
                                                                                  << logged().constData();
    EXPECT_FALSE(logged().contains("\n01/01/2026, 00:00:00:000 : SERVICE::STOP()"));
}

// The user's settings of both files, damaged in one tag each, are kept before the start-up
// defaults are written, and the daemon's log says where.
TEST_F(DaemonLogLines, DamagedSettingsAreKeptAndTold)
{
    // Each written as the store writes it, then one of its tags damaged.
    QByteArray userSettings =
        PropertyListFormat::write({{QStringLiteral("Enable_Login_Item"), false},
                                   {QStringLiteral("KVXDV001/Mail1"), QStringLiteral("ops@example.com")}});
    userSettings.replace("</string>", "</strin>");
    QByteArray agent =
        PropertyListFormat::write({{QStringLiteral("Label"), QStringLiteral("com.kovix.KovixQuorvelAgent")},
                                   {QStringLiteral("RunAtLoad"), false}});
    agent.replace("<false/>", "<false>");
    const struct
    {
        QString path;
        QByteArray bytes;
        const char* context;
    } files[] = {{AppSetting::applicationFilePath(), userSettings, "AppSetting::setValue"},
                 {AppSetting::agentFilePath(), agent, "AppSetting::setValueAgent"}};
    for (const auto& file : files) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file.path).absolutePath()));
        QFile out(file.path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(file.bytes);
    }
    start();
    for (const auto& file : files) {
        const QStringList kept = QFileInfo(file.path).absoluteDir().entryList(
            {QFileInfo(file.path).fileName() + QStringLiteral(".damaged-*")});
        ASSERT_EQ(kept.size(), 1) << file.path.toStdString();
        const QString keptPath = QFileInfo(file.path).absolutePath() + QLatin1Char('/') + kept.first();
        QFile keptFile(keptPath);
        ASSERT_TRUE(keptFile.open(QIODevice::ReadOnly));
        EXPECT_EQ(keptFile.readAll(), file.bytes);
        const QStringList logged = lines();
        EXPECT_EQ(logged
                      .filter(QStringLiteral("%1 WARNING : Settings file %2 cannot be read (")
                                  .arg(QLatin1String(file.context), file.path))
                      .filter(QStringLiteral("): kept as %1 before it is written").arg(keptPath))
                      .size(),
                  1)
            << logged.join('\n').toStdString();
    }
    // Read as empty, as before: the defaults are written over it.
    EXPECT_TRUE(settings()->value(QStringLiteral("Enable_Login_Item")).toBool());
}

TEST_F(DaemonLogLines, DisabledLogsStaySilentUntilEnabledAgain)
{
    start();
    settings()->setValue(QStringLiteral("Log_File"), _logFile);
    LinkClient& client = connectClient();
    client.send(CMT_DISABLE_LOGS);
    client.send(CMT_LOG_MESSAGE, logLine("while silenced"));
    client.send(CMT_GET_LAST_BUTTON);
    // "Enable_Logs" false: asking for the logs changes nothing.
    client.send(CMT_ENABLE_LOGS);
    client.send(CMT_LOG_MESSAGE, logLine("still silenced"));
    client.send(CMT_GET_LOGIN_ITEM);
    ASSERT_TRUE(client.take(CMT_GET_LOGIN_ITEM));
    settings()->setValue(QStringLiteral("Enable_Logs"), true);
    client.send(CMT_ENABLE_LOGS);
    client.send(CMT_LOG_MESSAGE, logLine("heard again"));
    ASSERT_TRUE(waitForLine(QStringLiteral("QRV INFO : heard again")));
    const QStringList logged = lines();
    EXPECT_FALSE(logged.contains(QStringLiteral("QRV INFO : while silenced")));
    EXPECT_FALSE(logged.contains(QStringLiteral("QRV INFO : still silenced")));
    EXPECT_TRUE(logged.filter(QStringLiteral("Send push button")).isEmpty());
}

// Only a drive reported as added gets the line; one that passes the test on an update does not.
TEST_F(DaemonLogLines, FinishLineOnlyForAnAddedDrive)
{
    start();
    LinkClient& client = connectClient();
    const QString finish = QStringLiteral(
        "ControllerDaemon::event INFO : Finish creating DeviceDaemon and running it's threads");
    ASSERT_TRUE(waitForLine(finish));

    // Refused when it appears, accepted when its volume changes.
    drive("quillo")->change([](KovixSim::DriveState& s) { s.speaksVendor = false; });
    ASSERT_TRUE(KovixSim::Simulation::instance().attach("quillo"));
    ASSERT_TRUE(LinkClient::waitFor([&] {
        return !lines().filter(QStringLiteral(" doesn't respond to capabilities Kovix Command.")).isEmpty();
    }));
    drive("quillo")->change([](KovixSim::DriveState& s) { s.speaksVendor = true; });
    ASSERT_TRUE(KovixSim::Simulation::instance().unmount("/dev/disk3s1"));
    ASSERT_TRUE(client.take(CMT_ADD_DEVICE, nullptr, [](const QByteArray& p) {
        return PayloadSerial(p) == QLatin1String("KVXQL001");
    }));
    ASSERT_TRUE(marked(client));
    EXPECT_EQ(lines().count(finish), 1);
}

// With "Enable_Logs" true every pressed entry of a poll logs one line; with it false none.
TEST_F(DaemonLogLines, ButtonPressLine)
{
    start();
    LinkClient& client = connectClient();
    const QString pressed = QStringLiteral("ShortcutPooler INFO : The button is pressed (serial=KVXDV001)");

    drive("duvo")->pressButton(false);
    ASSERT_TRUE(client.take(CMT_BUTTON_EVENT));
    ASSERT_TRUE(marked(client));
    EXPECT_EQ(lines().count(pressed), 0);

    // Both entries at once: the long one has no action, but it is logged too.
    settings()->setValue(QStringLiteral("Enable_Logs"), true);
    drive("duvo")->change([](KovixSim::DriveState& s) {
        for (uint8_t& entry : s.buttons)
            entry = uint8_t((entry & 0x80) | 1);
    });
    ASSERT_TRUE(client.take(CMT_BUTTON_EVENT));
    ASSERT_TRUE(LinkClient::waitFor([&] { return lines().count(pressed) >= 2; }));
    ASSERT_TRUE(marked(client));
    EXPECT_EQ(lines().count(pressed), 2);
}

} // namespace
