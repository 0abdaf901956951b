// The daemon program on simulated hardware: started with -e under a temporary root, seen by
// a link client while drives come and go.
#include "AppSetting.h"
#include "CommunicationMessageType.h"
#include "CommunicationPortFile.h"
#include "DaemonProgram.h"
#include "LinkClient.h"
#include "SerializableDevice.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <unistd.h>

namespace {

class DaemonProgram : public DaemonProgramBase
{
protected:
    QString hardware() const override { return QStringLiteral(KOVIX_DAEMON_TEST_HARDWARE); }

    // The daemon program in a bundle of its own, beside the given catalogue.
    QString bundleWith(const QByteArray& catalogue) const
    {
        const QString contents = _root.path() + QStringLiteral("/Other.app/Contents");
        const QString program = contents + QStringLiteral("/MacOS/KovixQuorvelDaemon");
        if (!QDir().mkpath(contents + QStringLiteral("/MacOS")) ||
            !QDir().mkpath(contents + QStringLiteral("/Resources")))
            return QString();
        // A hard link where it can be made: the program finds its bundle through its own path.
        if (link(KOVIX_DAEMON_PROGRAM, QFile::encodeName(program).constData()) != 0 &&
            !QFile::copy(QStringLiteral(KOVIX_DAEMON_PROGRAM), program))
            return QString();
        QFile file(contents + QStringLiteral("/Resources/devices.xml"));
        if (!file.open(QIODevice::WriteOnly) || file.write(catalogue) != catalogue.size())
            return QString();
        return program;
    }
};

bool IsDrive(const QByteArray& payload, const char* serial)
{
    return LinkClient::DeviceRecord(payload).serial == QLatin1String(serial);
}

TEST_F(DaemonProgram, ServesDrivesAsTheyComeAndGo)
{
    _daemon.start(QStringLiteral(KOVIX_DAEMON_PROGRAM), {QStringLiteral("-e")});
    ASSERT_TRUE(_daemon.waitForStarted());
    ASSERT_TRUE(LinkClient::waitFor([this] { return port() != 0; })) << _daemon.readAll().toStdString();
    // What the launcher and the graphical application read.
    EXPECT_EQ(CommunicationPortFile::read(), port());

    LinkClient client(port());
    ASSERT_TRUE(client.connectToDaemon());

    // The catalogue's version, on request.
    client.send(CMT_DATA_VERSION);
    LinkClient::Message message;
    ASSERT_TRUE(client.take(CMT_DATA_VERSION, &message));
    EXPECT_EQ(PayloadSerial(message.payload), QStringLiteral("1.0"));

    // The drive present at start; the stick-less machine has nothing else.
    client.send(CMT_GET_DEVICES);
    ASSERT_TRUE(
        client.take(CMT_ADD_DEVICE, &message, [](const QByteArray& p) { return IsDrive(p, "KVXDV001"); }));
    {
        PayloadReader in(message.payload);
        SerializableDevice device;
        in >> device;
        EXPECT_EQ(device.deviceName, QStringLiteral("Duvo USB"));
        EXPECT_EQ(device.connectionType, 1);
        EXPECT_EQ(device.nbBtn, 2);
        ASSERT_EQ(device.volumes.size(), 1);
        EXPECT_EQ(device.volumes[0].name, QStringLiteral("/Volumes/Duvo"));
    }

    // Plugged in, then pulled out.
    ASSERT_TRUE(control("attach quillo"));
    ASSERT_TRUE(
        client.take(CMT_ADD_DEVICE, nullptr, [](const QByteArray& p) { return IsDrive(p, "KVXQL001"); }));
    ASSERT_TRUE(control("detach quillo"));
    ASSERT_TRUE(
        client.take(CMT_REMOVE_DEVICE, nullptr, [](const QByteArray& p) { return IsDrive(p, "KVXQL001"); }));

    // A short press with the default action: the press reaches the client and the graphical
    // application is opened.
    const int opensBefore = commands().size();
    ASSERT_TRUE(control("press duvo short"));
    ASSERT_TRUE(client.take(CMT_BUTTON_EVENT, &message));
    {
        PayloadReader in(message.payload);
        QString serial;
        quint8 type = 9;
        in >> serial >> type;
        EXPECT_EQ(serial, QStringLiteral("KVXDV001"));
        EXPECT_EQ(type, 0);
    }
    ASSERT_TRUE(LinkClient::waitFor([&] { return commands().size() > opensBefore; }));
    EXPECT_EQ(commands().last(), QStringLiteral("open %1/Applications/Kovix Quorvel.app").arg(_root.path()));

    // A type the daemon does not handle.
    client.send(40);
    ASSERT_TRUE(client.take(CMT_UNKNOWN, &message));
    EXPECT_TRUE(message.payload.isNull());

    // Terminated: the controller goes before the framework, and the program ends normally.
    _daemon.terminate();
    ASSERT_TRUE(_daemon.waitForFinished(30000));
    EXPECT_EQ(_daemon.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(_daemon.exitCode(), 0);
    EXPECT_TRUE(_daemon.readAll().contains("Service::stop() INFO : About to delete  _controller."));
}

// A press runs its action once. The poll after it sends a request that the drive refuses with
// CHECK CONDITION; the drive's log still holds the reply that reported the press, which is no
// answer to that request. A long press, whose custom action opens a file, then marks where the
// refused poll lies behind: polls run one after the other on the button poller's thread.
TEST_F(DaemonProgram, APressIsAnsweredOnceWhenTheNextPollIsRefused)
{
    const QString marker = _root.path() + QStringLiteral("/after the refused poll");
    {
        AppSetting settings;
        settings.setValue(QStringLiteral("KVXDV001/Event_ButtonClicked_Long/options"), marker);
    }
    _daemon.start(QStringLiteral(KOVIX_DAEMON_PROGRAM), {QStringLiteral("-e")});
    ASSERT_TRUE(_daemon.waitForStarted());
    ASSERT_TRUE(LinkClient::waitFor([this] { return port() != 0; })) << _daemon.readAll().toStdString();
    LinkClient client(port());
    ASSERT_TRUE(client.connectToDaemon());
    client.send(CMT_GET_DEVICES);
    ASSERT_TRUE(
        client.take(CMT_ADD_DEVICE, nullptr, [](const QByteArray& p) { return IsDrive(p, "KVXDV001"); }));

    const QStringList before = commands();
    ASSERT_TRUE(control("press duvo short"));
    ASSERT_TRUE(client.take(CMT_BUTTON_EVENT));
    ASSERT_TRUE(control("fault duvo check-condition count=1"));
    ASSERT_TRUE(control("press duvo long"));
    const QString markerOpened = QStringLiteral("open ") + marker;
    ASSERT_TRUE(LinkClient::waitFor([&] { return commands().contains(markerOpened); }));
    EXPECT_EQ(client.count(CMT_BUTTON_EVENT), 0) << "the refused poll answered the short press again";
    const QString launch = QStringLiteral("open %1/Applications/Kovix Quorvel.app").arg(_root.path());
    EXPECT_EQ(commands().mid(before.size()).join(QLatin1Char('\n')).toStdString(),
              QStringList({launch, markerOpened}).join(QLatin1Char('\n')).toStdString());
}

// A catalogue that does not parse leaves the version empty: message 1 answers a count of 0.
TEST_F(DaemonProgram, UnreadableCatalogueAnswersAnEmptyVersion)
{
    const QString program = bundleWith("<?xml version=\"1.0\"?>\n<devices version=\"9.9\">\n<device>\n");
    ASSERT_FALSE(program.isEmpty());
    _daemon.start(program, {QStringLiteral("-e")});
    ASSERT_TRUE(_daemon.waitForStarted());
    ASSERT_TRUE(LinkClient::waitFor([this] { return port() != 0; })) << _daemon.readAll().toStdString();
    LinkClient client(port());
    ASSERT_TRUE(client.connectToDaemon());
    client.send(CMT_DATA_VERSION);
    LinkClient::Message message;
    ASSERT_TRUE(client.take(CMT_DATA_VERSION, &message));
    EXPECT_EQ(message.payload.toHex().toStdString(), "00000000");
}

// Started without an option under a bare root: the start returns once the background copy
// serves its control socket, and the copy makes every folder it writes into.
TEST_F(DaemonProgram, BackgroundStartUnderABareRoot)
{
    QtServiceController service(QStringLiteral("KovixQuorvelDaemon"));
    // The background copy is no child of ours, so nothing would end it with this process: a
    // guard, which outlives us, stops it through its control socket once our end of the
    // guard's input closes, with this process or at the end of the test.
    QProcess guard;
    guard.setProcessEnvironment(_daemon.processEnvironment());
    guard.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("read _; exec \"$0\" -t >/dev/null 2>&1"),
                 QStringLiteral(KOVIX_DAEMON_PROGRAM)});
    ASSERT_TRUE(guard.waitForStarted());

    QProcess starter;
    KovixTest::TieToThisProcess(starter);
    starter.setProcessEnvironment(_daemon.processEnvironment());
    // The copy keeps the starter's output: a file, not a pipe that nobody reads once the starter
    // has ended.
    starter.setProcessChannelMode(QProcess::MergedChannels);
    starter.setStandardOutputFile(_root.path() + QStringLiteral("/starter.out"));
    starter.start(QStringLiteral(KOVIX_DAEMON_PROGRAM), QStringList());
    ASSERT_TRUE(starter.waitForFinished(30000));
    EXPECT_EQ(starter.exitCode(), 0);
    EXPECT_TRUE(service.isRunning());

    ASSERT_TRUE(LinkClient::waitFor([this] { return port() != 0; }));
    LinkClient client(port());
    ASSERT_TRUE(client.connectToDaemon());
    client.send(CMT_DATA_VERSION);
    ASSERT_TRUE(client.take(CMT_DATA_VERSION));
    EXPECT_TRUE(QFile::exists(AppSetting::applicationFilePath()));
    EXPECT_TRUE(QFile::exists(AppSetting::agentFilePath()));

    EXPECT_TRUE(service.stop());
    EXPECT_TRUE(LinkClient::waitFor([&] { return !service.isRunning(); }));
    guard.closeWriteChannel();
    EXPECT_TRUE(guard.waitForFinished(30000));
}

// With logs enabled in the settings, start() points the logger at the log file as well.
TEST_F(DaemonProgram, EnabledLogsGoToTheLogFile)
{
    const QString logFile = _root.path() + QStringLiteral("/daemon.log");
    {
        AppSetting settings;
        settings.setValue(QStringLiteral("Enable_Logs"), true);
        settings.setValue(QStringLiteral("Log_File"), logFile);
    }
    _daemon.start(QStringLiteral(KOVIX_DAEMON_PROGRAM), {QStringLiteral("-e")});
    ASSERT_TRUE(_daemon.waitForStarted());
    ASSERT_TRUE(LinkClient::waitFor([this] { return port() != 0; }));
    LinkClient client(port());
    ASSERT_TRUE(client.connectToDaemon());
    QByteArray line;
    {
        PayloadWriter out(line);
        out << QStringLiteral("QRV") << QStringLiteral("hello from the application");
    }
    client.send(CMT_LOG_MESSAGE, line);
    auto logged = [&] {
        QFile file(logFile);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    ASSERT_TRUE(LinkClient::waitFor([&] {
        return logged().contains("QRV INFO : hello from the application");
    })) << logged().constData();
    EXPECT_TRUE(logged().contains("Start Log"));
    _daemon.terminate();
    ASSERT_TRUE(_daemon.waitForFinished(30000));
    EXPECT_EQ(_daemon.exitCode(), 0);
}

// One drive at two ports of the machine (hardware/moving-drive.xml).
class MovingDrive : public DaemonProgramBase
{
protected:
    QString hardware() const override { return QStringLiteral(KOVIX_DAEMON_MOVING_HARDWARE); }
};

// Pulled from one port and plugged into another while its partition's mount is still waited
// for at the first: the drive ends managed once, with its volume.
TEST_F(MovingDrive, KeepsItsVolumeWhenPluggedIntoAnotherPort)
{
    _daemon.start(QStringLiteral(KOVIX_DAEMON_PROGRAM), {QStringLiteral("-e")});
    ASSERT_TRUE(_daemon.waitForStarted());
    ASSERT_TRUE(LinkClient::waitFor([this] { return port() != 0; })) << _daemon.readAll().toStdString();
    LinkClient client(port());
    ASSERT_TRUE(client.connectToDaemon());
    QList<SerializableDevice> records;
    auto withItsVolume = [&] {
        return registryIdle() && client.devices(records) && records.size() == 1 &&
               records[0].volumes.size() == 1 && records[0].volumes[0].name == QLatin1String("/Volumes/Duvo");
    };
    auto theDrive = [](const QByteArray& payload) { return IsDrive(payload, "KVXDV001"); };
    ASSERT_TRUE(LinkClient::waitFor(withItsVolume, 30000));
    client._received.clear();
    ASSERT_TRUE(control("detach here"));
    ASSERT_TRUE(client.take(CMT_REMOVE_DEVICE, nullptr, theDrive));

    // Announced with its disk at once; its partition is read only after the wait for its mount.
    ASSERT_TRUE(control("attach here"));
    ASSERT_TRUE(client.take(CMT_ADD_DEVICE, nullptr, theDrive));
    ASSERT_TRUE(control("detach here"));
    ASSERT_TRUE(control("attach there"));

    // Twice: a first answer may come before an event still on its way.
    const bool moved = LinkClient::waitFor(withItsVolume, 60000) && LinkClient::waitFor(withItsVolume, 10000);
    ASSERT_TRUE(moved) << records.size() << " drives, " << (records.isEmpty() ? 0 : records[0].volumes.size())
                       << " volumes";
}

} // namespace
