// A service that writes what the kit makes it do into $KOVIX_ROOT/probe.log, one line each.
#include <qtservice.h>

#include <QDir>
#include <QFile>

#include <cstdlib>

namespace {

// Opens the log afresh for each line and closes it on return, so lines add up in order and another
// process can read one as soon as the call is over. If the log cannot be opened, the line is
// dropped silently.
void note(const QString& line)
{
    QFile log(QString::fromLocal8Bit(std::getenv("KOVIX_ROOT")) + QStringLiteral("/probe.log"));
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
    }

protected:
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
