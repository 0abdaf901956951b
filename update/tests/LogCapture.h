// A started framework application whose log goes to a file of its own, for tests that check
// the log lines of the update code. Make it before the test starts a process (the FTP server):
// ThreadSanitizer loses track of threads made after Qt has started a process, and reports races
// that are not there.
#pragma once

#include <VuApplication.h>
#include <VuLogger.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

class LogCapture
{
public:
    LogCapture() : _application(new Kovix::VuApplication({"/opt/kovix/bin/daemon"}))
    {
        _application->start();
        _application->logger()->setType(Kovix::VuLoggerTypeFile, path().toStdString());
        waitFor(QStringLiteral("VuLogger::setType INFO : Start Log"));
    }

    ~LogCapture()
    {
        _application->stop(0);
        delete _application;
    }

    QString path() const { return _folder.path() + QStringLiteral("/update.log"); }

    // The lines written so far, without their time prefix ("context LEVEL : message").
    QStringList lines() const
    {
        QFile file(path());
        if (!file.open(QIODevice::ReadOnly))
            return QStringList();
        QStringList lines = QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (QString& line : lines)
            line = line.mid(line.indexOf(QLatin1String(" : ")) + 3);
        return lines;
    }

    // Lines are written on the framework's main loop: waits until `line` has been written
    // `times` times.
    bool waitFor(const QString& line, int times = 1, int milliseconds = 10000) const
    {
        const QDeadlineTimer deadline(milliseconds);
        while (lines().count(line) < times) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(5);
        }
        return true;
    }

private:
    QTemporaryDir _folder;
    Kovix::VuApplication* _application;
};
