#include "QuorvelLauncher.h"

#include <CommunicationClient.h>
#include <CommunicationPortFile.h>
#include <KovixPlatform/Display.h>
#include <KovixPlatform/SystemPaths.h>

#include <QByteArray>
#include <QGuiApplication>
#include <QList>
#include <QProcess>
#include <QString>

#include <libproc.h>

#include <cstring>
#include <sys/types.h>

namespace {

constexpr quint32 ActivateGuiMessage = 30; // CMT_ACTIVATE_GUI
constexpr int DirectMessageTimeoutMs = 3000;
constexpr int PidBufferBytes = 4096; // at most 1024 processes are examined

} // namespace

bool isQRVLaunched()
{
    pid_t pids[PidBufferBytes / sizeof(pid_t)];
    return isQRVAmong(pids, proc_listpids(PROC_ALL_PIDS, 0, pids, PidBufferBytes));
}

bool isQRVAmong(const pid_t* pids, int filledBytes)
{
    if (filledBytes <= 0)
        return false;
    // Only what the listing filled: the rest of its buffer holds nothing of use.
    const int count = qMin<int>(filledBytes / int(sizeof(pid_t)), PidBufferBytes / int(sizeof(pid_t)));

    QList<pid_t> matches;
    char path[PROC_PIDPATHINFO_MAXSIZE];
    for (int i = 0; i < count; ++i) {
        if (pids[i] == 0)
            continue;
        std::memset(path, 0, sizeof(path));
        proc_pidpath(pids[i], path, sizeof(path));
        if (path[0] == '\0')
            continue;
        const QString fullPath = QString::fromLocal8Bit(path);
        const QString fileName = fullPath.mid(fullPath.lastIndexOf(QLatin1Char('/')) + 1);
        if (fileName == QLatin1String("QRV") && !matches.contains(pids[i]))
            matches.append(pids[i]);
    }
    return !matches.isEmpty();
}

int runLauncher(int argc, char** argv)
{
    const bool running = isQRVLaunched();
    // The launcher shows no window: where there is no display it starts all the same.
    KovixPlatform::ChooseOffscreenWithoutDisplay();
    QGuiApplication application(argc, argv);
    if (running) {
        CommunicationClient::SendDirectMessage(CommunicationPortFile::read(), ActivateGuiMessage,
                                               QByteArray(""), DirectMessageTimeoutMs);
        return 0;
    }
    const QString program = QString::fromStdString(KovixPlatform::SystemPath(
        "/Applications/Kovix Quorvel.app/Contents/Helpers/QRV.app/Contents/MacOS/QRV"));
    // The whole path is the program, spaces and all; it gets no arguments.
    return QProcess::startDetached(program, QStringList()) ? 1 : 0;
}
