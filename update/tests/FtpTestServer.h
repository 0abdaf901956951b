// A real FTP server for the update tests (pyftpdlib under /usr/bin/python3), on 127.0.0.1 and
// a free port, serving a temporary folder; it logs every command it receives.
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <KovixTestPeer.h>
#include <gtest/gtest.h>

class FtpTestServer
{
public:
    static QString script() { return QStringLiteral(KOVIX_FTP_TEST_SERVER); }

    ~FtpTestServer() { stop(); }

    // Starts the server with the extra options of ftp_test_server.py; false when it does not come up.
    bool start(const QStringList& options = QStringList())
    {
        if (!_root.isValid())
            return false;
        QDir().mkpath(rootPath());
        QStringList arguments{script(), QStringLiteral("--root"), rootPath(), QStringLiteral("--log"),
                              logPath()};
        arguments += options;
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        KovixTest::TieToThisProcess(_process);
        _process.start(QStringLiteral("/usr/bin/python3"), arguments);
        if (!_process.waitForStarted(10000))
            return false;
        while (!_process.canReadLine()) {
            if (!_process.waitForReadyRead(10000))
                return false;
        }
        const QByteArray line = _process.readLine().trimmed();
        if (!line.startsWith("PORT "))
            return false;
        _port = quint16(line.mid(5).toUInt());
        return _port != 0;
    }

    void stop()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }

    quint16 port() const { return _port; }
    QString rootPath() const { return _root.path() + QStringLiteral("/root"); }
    QString logPath() const { return _root.path() + QStringLiteral("/commands.log"); }

    // Puts a file under the served folder.
    void addFile(const QString& relativePath, const QByteArray& content) const
    {
        const QString path = rootPath() + QLatin1Char('/') + relativePath;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    // Every command line the server received, in order.
    QStringList commands() const
    {
        QFile file(logPath());
        if (!file.open(QIODevice::ReadOnly))
            return QStringList();
        QStringList lines = QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'));
        lines.removeAll(QString());
        return lines;
    }

private:
    QTemporaryDir _root;
    QProcess _process;
    quint16 _port = 0;
};
