// A service that writes what the kit makes it do into $KOVIX_ROOT/probe.log, one line each,
// and the id of every process that runs it into $KOVIX_ROOT/copies.log. KOVIX_PROBE_COPY makes
// the copy end ("exit") or stay silent for a minute ("hang") before it serves its socket;
// KOVIX_PROBE_START_TIMEOUT_MS sets how long a start waits for it.
#include <qtservice.h>

#include <QDir>
#include <QFile>
#include <QThread>

#include <cstdlib>
#include <unistd.h>

namespace {

void note(const QString& line, const char* file = "/probe.log")
{
    QFile log(QString::fromLocal8Bit(std::getenv("KOVIX_ROOT")) + QLatin1String(file));
    if (log.open(QIODevice::Append | QIODevice::Text))
        log.write(line.toUtf8() + '\n');
}

class Probe : public QtService<QCoreApplication>
{
public:
    Probe(int argc, char** argv)
        : QtService<QCoreApplication>(argc, argv, QStringLiteral("KovixServiceProbe"))
    {
        setServiceDescription(QStringLiteral("KovixServiceProbe"));
        bool ok = false;
        const int timeoutMs = qEnvironmentVariableIntValue("KOVIX_PROBE_START_TIMEOUT_MS", &ok);
        if (ok)
            setStartTimeout(timeoutMs);
    }

protected:
    void createApplication(int& argc, char** argv) override
    {
        note(QString::number(getpid()), "/copies.log");
        const QByteArray copy = qgetenv("KOVIX_PROBE_COPY");
        if (copy == "exit")
            _exit(3);
        if (copy == "hang") {
            QThread::sleep(60);
            _exit(4);
        }
        QtService<QCoreApplication>::createApplication(argc, argv);
    }

    void start() override
    {
        // One arg() call puts both values in, so a "%2" within the path is not taken for the
        // second place marker.
        note(QStringLiteral("start cwd=%1 marker=%2")
                 .arg(QDir::currentPath(), qEnvironmentVariableIsSet("QTSERVICE_RUN") ? "set" : "unset"));
    }
    void stop() override { note(QStringLiteral("stop")); }
    void pause() override { note(QStringLiteral("pause")); }
    void processCommand(int code) override { note(QStringLiteral("command %1").arg(code)); }
};

} // namespace

int main(int argc, char** argv)
{
    Probe probe(argc, argv);
    return probe.exec();
}
