#include "CommunicationPortFile.h"

#include "SettingsFile.h"

#include <KovixPlatform/SystemPaths.h>

#include <QSaveFile>
#include <QSettings>

namespace {

const char PortKey[] = "/Port";

} // namespace

QString CommunicationPortFile::path()
{
    return QString::fromStdString(KovixPlatform::SystemPath(
        "/Library/Application Support/Kovix/KovixQuorvel/CommunicationPort.txt.ini"));
}

quint16 CommunicationPortFile::read()
{
    QSettings settings(path(), QSettings::IniFormat);
    bool ok = false;
    const int port = settings.value(PortKey, 0).toInt(&ok);
    return ok && port > 0 && port <= 0xFFFF ? quint16(port) : 0;
}

QString CommunicationPortFile::write(quint16 port, QString* failure)
{
    // Written once per start: a lock or a temporary file of a writer killed before is gone
    // first, so that the settings library does not wait on it.
    const SettingsWriterLock lock(path(), SettingsWriterLock::WaitMs, true);
    if (lock.isLocked())
        SettingsFileCleanup::removeLeftovers(
            path(), [](const QByteArray& bytes) { return bytes.startsWith("[General]"); },
            "CommunicationPortFile::write");
    QSettings settings(path(), QSettings::IniFormat);
    settings.setValue(PortKey, int(port));
    settings.sync();
    if (failure != nullptr) {
        failure->clear();
        if (settings.status() != QSettings::NoError) {
            // The settings library does not say why: the system does, to a writer of the same kind.
            QSaveFile probe(settings.fileName());
            *failure = probe.open(QIODevice::WriteOnly)
                           ? QStringLiteral("the settings library could not write it")
                           : probe.errorString();
            probe.cancelWriting();
        }
    }
    return settings.fileName();
}
