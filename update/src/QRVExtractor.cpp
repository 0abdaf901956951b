/*
 * Runs the archive program on a worker thread, waits there without a time limit until it exits,
 * and reports the outcome with one signal.
 */
#include "QRVExtractor.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

void QRVExtractor::run()
{
    _extractFolder =
        QDir::toNativeSeparators(QDir(QDir::tempPath()).absolutePath() + QStringLiteral("/QRV_Update"));
    QDir().mkpath(_extractFolder); // the archive program does not create it
    QProcess archiver;
    archiver.start(QCoreApplication::applicationDirPath() + QStringLiteral("/bsdtar10.6"),
                   {QStringLiteral("xvzf"), _archivePath, QStringLiteral("-C"), _extractFolder});
    const bool started = archiver.waitForStarted(-1);
    if (started)
        archiver.waitForFinished(-1);
    // The exit code means nothing after a crash, so the exit status has to be normal as well.
    emit extractSuccess(started && archiver.exitStatus() == QProcess::NormalExit && archiver.exitCode() == 0);
}
