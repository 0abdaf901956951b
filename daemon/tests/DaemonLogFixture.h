// The controller in this process with its log written to a file of the test's root, and the
// lines read back without their date.
#pragma once

#include "CommunicationMessageType.h"
#include "ControllerFixture.h"
#include "DaemonLog.h"

class DaemonLogLines : public ControllerFixture
{
protected:
    void SetUp() override
    {
        ControllerFixture::SetUp();
        _logFile = _root.path() + QStringLiteral("/daemon.log");
        DaemonLog::logger()->setType(
            Kovix::VuLoggerType(Kovix::VuLoggerTypeConsole | Kovix::VuLoggerTypeFile),
            _logFile.toStdString());
    }
    void TearDown() override
    {
        DaemonLog::logger()->setType(Kovix::VuLoggerTypeConsole, std::string());
        ControllerFixture::TearDown();
    }

    // Every line without its date prefix.
    QStringList lines() const
    {
        QFile file(_logFile);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList result;
        for (const QString& line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)) {
            const int date = line.indexOf(QLatin1String(" : "));
            result << (date < 0 ? line : line.mid(date + 3));
        }
        return result;
    }

    bool waitForLine(const QString& line) const
    {
        return LinkClient::waitFor([&] { return lines().contains(line); });
    }

    static QByteArray logLine(const char* text)
    {
        QByteArray bytes;
        PayloadWriter out(bytes);
        out << QStringLiteral("QRV") << QString::fromLatin1(text);
        return bytes;
    }

    // Logs a line of its own through the link and waits for it: every line logged before it
    // is in the file by then.
    bool marked(LinkClient& client)
    {
        const QString text = QStringLiteral("mark %1").arg(++_marks);
        client.send(CMT_LOG_MESSAGE, logLine(text.toLatin1().constData()));
        return waitForLine(QStringLiteral("QRV INFO : ") + text);
    }

    QString _logFile;
    int _marks = 0;
};
