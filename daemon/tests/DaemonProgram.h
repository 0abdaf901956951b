// The daemon program on simulated hardware: started with -e under a temporary root, driven
// through the simulation's control socket and seen through the local link.
#pragma once

#include "CommunicationPortFile.h"

#include <qtservice.h>

#include <KovixTestPeer.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

class DaemonProgramBase : public ::testing::Test
{
protected:
    // The hardware file the program starts with.
    virtual QString hardware() const = 0;

    void SetUp() override
    {
        ASSERT_TRUE(_root.isValid());
        _wrapper = _root.path() + QStringLiteral("/record-command.sh");
        QFile wrapper(_wrapper);
        ASSERT_TRUE(wrapper.open(QIODevice::WriteOnly));
        wrapper.write("#!/bin/sh\necho \"$@\" >> \"$KOVIX_ROOT/commands.log\"\n");
        wrapper.close();
        wrapper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KOVIX_ROOT"), _root.path());
        environment.insert(QStringLiteral("KOVIX_SIM_HARDWARE"), hardware());
        environment.insert(QStringLiteral("KOVIX_SIM_CONTROL"), controlPath());
        environment.insert(QStringLiteral("KOVIX_COMMAND_WRAPPER"), _wrapper);
        _daemon.setProcessEnvironment(environment);
        _daemon.setProcessChannelMode(QProcess::MergedChannels);
        KovixTest::TieToThisProcess(_daemon);
        qputenv("KOVIX_ROOT", QFile::encodeName(_root.path()));
    }

    void TearDown() override
    {
        _control.reset();
        if (_daemon.state() != QProcess::NotRunning) {
            _daemon.kill();
            _daemon.waitForFinished();
        }
        // A background copy a failed test left running.
        QtServiceController service(QStringLiteral("KovixQuorvelDaemon"));
        if (service.isRunning())
            service.stop();
        qunsetenv("KOVIX_ROOT");
    }

    QString controlPath() const { return _root.path() + QStringLiteral("/sim.sock"); }

    // One request on the simulation's control socket, which stays open for the next one; true
    // when the reply ends with OK. The data lines before it go to lines.
    bool control(const QByteArray& request, QByteArray* lines = nullptr)
    {
        if (!_control || _control->state() != QLocalSocket::ConnectedState) {
            _control = std::make_unique<QLocalSocket>();
            _control->connectToServer(controlPath());
            if (!_control->waitForConnected(5000))
                return false;
        }
        _control->write(request + '\n');
        QByteArray reply;
        while (!reply.endsWith("OK\n") && !reply.contains("ERROR") && _control->waitForReadyRead(5000))
            reply += _control->readAll();
        if (!reply.endsWith("OK\n"))
            return false;
        if (lines != nullptr)
            *lines = reply.left(reply.size() - 3);
        return true;
    }

    // The registry has delivered every notification: what is left runs through the event loops.
    bool registryIdle()
    {
        QByteArray lines;
        return control("notifications", &lines) && lines == "idle\n";
    }

    // The port the daemon wrote, read from the file itself: a settings object of this process
    // that looked before the file existed may keep answering from what it saw then.
    quint16 port() const
    {
        QFile file(CommunicationPortFile::path());
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return 0;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.startsWith("Port="))
                return quint16(line.mid(5).trimmed().toUInt());
        }
        return 0;
    }

    QStringList commands() const
    {
        QFile log(_root.path() + QStringLiteral("/commands.log"));
        if (!log.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    QTemporaryDir _root;
    QString _wrapper;
    QProcess _daemon;

private:
    std::unique_ptr<QLocalSocket> _control;
};
