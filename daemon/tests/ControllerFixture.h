// The controller in this process on simulated drives: one framework application for the test
// program, a fresh root, settings and machine per test, and link clients on the controller's
// server. The test program lies in a bundle like the daemon's, beside the sample catalogue.
#pragma once

#include "AppSetting.h"
#include "ControllerDaemon.h"
#include "DeviceDaemon.h"
#include "LinkClient.h"

#include <KovixRefusedKeys.h>
#include <KovixSim/Simulation.h>
#include <VuApplication.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class FrameworkEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        _application = new Kovix::VuApplication({"kovix-daemon-test"});
        _application->start();
    }
    void TearDown() override
    {
        _application->stop(0);
        delete _application;
    }

private:
    Kovix::VuApplication* _application = nullptr;
};

class ControllerFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_root.isValid());
        qputenv("KOVIX_ROOT", QFile::encodeName(_root.path()));
        const QString wrapper = _root.path() + QStringLiteral("/record-command.sh");
        QFile script(wrapper);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // One line per command, each argument in brackets of its own, written at once.
        script.write("#!/bin/sh\nline=\nfor a in \"$@\"; do line=\"$line[$a]\"; done\n"
                     "printf '%s\\n' \"$line\" >> \"$KOVIX_ROOT/commands.log\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("KOVIX_COMMAND_WRAPPER", QFile::encodeName(wrapper));
        AppSetting::drop();
    }

    void TearDown() override
    {
        _clients.clear();
        _controller.reset();
        KovixSim::Simulation::instance().clear();
        AppSetting::drop();
        qunsetenv("KOVIX_COMMAND_WRAPPER");
        qunsetenv("KOVIX_ROOT");
    }

    // Loads the machine, lets `prepare` change it, builds the controller and waits until `drives`
    // drives are managed. A set-up during which a vendor command met the documented run of
    // refused acquire keys (the drive refused, a record field left unread) is done again on a
    // fresh machine, as a user would start the daemon again.
    void start(int drives = 1, const char* hardware = KOVIX_DAEMON_TEST_HARDWARE,
               const std::function<void()>& prepare = {})
    {
        for (int attempt = 1;; ++attempt) {
            const unsigned long runs = KovixTest::RefusedKeyRuns();
            std::string error;
            ASSERT_TRUE(KovixSim::Simulation::instance().load(hardware, &error)) << error;
            if (prepare)
                prepare();
            _controller = std::make_unique<ControllerDaemon>();
            const bool managed = LinkClient::waitFor([&] { return _controller->devices().size() == drives; });
            if (KovixTest::RefusedKeyRuns() == runs || attempt == 3) {
                ASSERT_TRUE(managed);
                return;
            }
            _controller.reset();
            KovixSim::Simulation::instance().clear();
        }
    }

    // Plugs a drive in and waits until `drives` drives are managed; plugged in again, as a user
    // would, when its acceptance met the documented run of refused keys.
    bool plug(const char* id, int drives)
    {
        for (int attempt = 1;; ++attempt) {
            const unsigned long runs = KovixTest::RefusedKeyRuns();
            if (!KovixSim::Simulation::instance().attach(id))
                return false;
            if (LinkClient::waitFor([&] { return _controller->devices().size() == drives; }))
                return true;
            if (KovixTest::RefusedKeyRuns() == runs || attempt == 3)
                return false;
            KovixSim::Simulation::instance().detach(id);
        }
    }

    // Sends a request and takes its reply; asks again, as the application would, when a vendor
    // command met the documented run of refused keys meanwhile.
    bool ask(LinkClient& client, quint32 type, const QByteArray& request, LinkClient::Message* reply)
    {
        for (int attempt = 1;; ++attempt) {
            const unsigned long runs = KovixTest::RefusedKeyRuns();
            client.send(type, request);
            const bool answered = client.take(type, reply);
            if (KovixTest::RefusedKeyRuns() == runs || attempt == 3)
                return answered;
        }
    }

    LinkClient& connectClient()
    {
        _clients.push_back(std::make_unique<LinkClient>(_controller->port()));
        LinkClient& client = *_clients.back();
        const int before = _controller->clients().size();
        EXPECT_TRUE(client.connectToDaemon());
        EXPECT_TRUE(LinkClient::waitFor([&] { return _controller->clients().size() > before; }));
        return client;
    }

    DeviceDaemon* manager(const char* serial) const
    {
        for (DeviceDaemon* device : _controller->devices())
            if (device->_serializableDevice.serial == QLatin1String(serial))
                return device;
        return nullptr;
    }

    static KovixSim::SimulatedDrive* drive(const char* id)
    {
        return KovixSim::Simulation::instance().drive(id);
    }

    static AppSetting* settings() { return AppSetting::instance(); }

    // Every command the wrapper ran, program first, each argument apart.
    QList<QStringList> commandArguments() const
    {
        QFile log(_root.path() + QStringLiteral("/commands.log"));
        if (!log.open(QIODevice::ReadOnly))
            return {};
        QList<QStringList> result;
        for (const QString& line : QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts))
            result << line.mid(1, line.size() - 2).split(QStringLiteral("]["));
        return result;
    }

    // The same, each command as one text.
    QStringList commands() const
    {
        QStringList result;
        for (const QStringList& arguments : commandArguments())
            result << arguments.join(QLatin1Char(' '));
        return result;
    }

    // "RunAtLoad" as the launch agent's file holds it: 1 true, 0 false, -1 absent.
    static int agentRunAtLoad()
    {
        QFile agent(AppSetting::agentFilePath());
        if (!agent.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray plist = agent.readAll();
        const qsizetype key = plist.indexOf("<key>RunAtLoad</key>");
        if (key < 0)
            return -1;
        const QByteArray value = plist.mid(key + 20).trimmed();
        return value.startsWith("<true/>") ? 1 : value.startsWith("<false/>") ? 0 : -1;
    }

    // Loads a catalogue that knows only the Duvo's model, under the given marketing model.
    bool loadDuvoModel(const QString& marketingModel, bool hardwareIdAsSerial)
    {
        const QString path = _root.path() + QStringLiteral("/duvo-model.xml");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        file.write(QStringLiteral("<?xml version=\"1.0\"?>\n<devices version=\"1.0\"><device>"
                                  "<devVendor>Kovix</devVendor><iconName>DuvoUSB3</iconName>"
                                  "<idUSB>0x5A04</idUSB><marketingName>Duvo USB 3.0</marketingName>"
                                  "<marketingModel>%1</marketingModel><isSupportingKovixCommands/>%2"
                                  "</device></devices>\n")
                       .arg(marketingModel,
                            hardwareIdAsSerial ? QStringLiteral("<isUsingHardwareIdAsSerial/>") : QString())
                       .toUtf8());
        file.close();
        return _controller->loadKovixDevicesFromFile(path);
    }

    template <typename... Values> static QByteArray payload(const Values&... values)
    {
        QByteArray bytes;
        PayloadWriter out(bytes);
        (out << ... << values);
        return bytes;
    }

    QTemporaryDir _root;
    std::unique_ptr<ControllerDaemon> _controller;
    std::vector<std::unique_ptr<LinkClient>> _clients;
};
