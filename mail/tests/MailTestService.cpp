#include "MailTestService.h"

#include <QDeadlineTimer>
#include <QFile>

#include <KovixTestPeer.h>

namespace {

QString runPkiScript(const QString& dir)
{
    QProcess script;
    KovixTest::TieToThisProcess(script);
    script.start(QStringLiteral("/bin/sh"), {QStringLiteral(KOVIX_MAIL_TEST_DIR "/make_test_pki.sh"), dir});
    if (!script.waitForFinished(120000) || script.exitStatus() != QProcess::NormalExit ||
        script.exitCode() != 0)
        return QString();
    return dir;
}

} // namespace

QString mailTestPki(const QString& name)
{
    // A static initialiser runs once, so later calls reuse the same folder and the script is not
    // run again.
    static const QString dir = [] {
        const QString shared = qEnvironmentVariable("KOVIX_MAIL_TEST_PKI");
        if (!shared.isEmpty() && QFile::exists(shared + QStringLiteral("/service.pem")))
            return shared;
        // Static, because QTemporaryDir deletes its folder when destroyed and the path is used
        // long after this lambda returns.
        static QTemporaryDir own;
        return runPkiScript(own.path());
    }();
    return dir + QLatin1Char('/') + name;
}

MailTestService::MailTestService()
{
    KovixTest::TieToThisProcess(_process);
}

MailTestService::~MailTestService()
{
    if (_process.state() != QProcess::NotRunning) {
        _process.kill();
        // Wait for the child to end before the _out member removes the folder it writes to.
        _process.waitForFinished();
    }
}

bool MailTestService::start()
{
    return start(Options());
}

bool MailTestService::start(const Options& options)
{
    const QString certificate =
        options.certificate.isEmpty() ? mailTestPki(QStringLiteral("server.pem")) : options.certificate;
    const QString key = options.key.isEmpty() ? mailTestPki(QStringLiteral("server.key")) : options.key;
    _process.start(QStringLiteral("/usr/bin/python3"),
                   QStringList{QStringLiteral(KOVIX_MAIL_TEST_DIR "/mail_service.py"),
                               QStringLiteral("--cert"), certificate, QStringLiteral("--key"), key,
                               QStringLiteral("--service-key"), mailTestPki(QStringLiteral("service.key")),
                               QStringLiteral("--out"), _out.path(), QStringLiteral("--host"), options.host,
                               QStringLiteral("--port"), QString::number(options.port)} +
                       options.arguments);
    // One deadline covers the whole loop: output may arrive in pieces without a full line, and
    // each wait gets only the time left. An early exit of the child also ends the wait.
    QDeadlineTimer deadline(10000);
    while (!_process.canReadLine()) {
        if (deadline.hasExpired() || !_process.waitForReadyRead(int(deadline.remainingTime()))) {
            _error = QStringLiteral("mail service did not start: ") +
                     QString::fromLocal8Bit(_process.readAllStandardError());
            return false;
        }
    }
    const QByteArray line = _process.readLine().trimmed();
    if (!line.startsWith("PORT ")) {
        _error = QStringLiteral("unexpected first line: ") + QString::fromLatin1(line);
        return false;
    }
    // "PORT 40123" gives 40123; text that is not a number gives 0, so start() returns false.
    _port = line.mid(5).toInt();
    return _port > 0;
}

QStringList MailTestService::requests() const
{
    QFile file(_out.filePath(QStringLiteral("requests.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QByteArray MailTestService::secondBody(int n) const
{
    // For n = 2 this reads second-2.body; a missing file and an empty body both give an empty
    // array.
    QFile file(_out.filePath(QStringLiteral("second-%1.body").arg(n)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
