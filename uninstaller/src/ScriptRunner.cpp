#include "ScriptRunner.h"

#include <QProcess>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

int RunPrivilegedScript(AuthorizationRef authorization, const QString& path)
{
    const QByteArray tool = path.toLocal8Bit();
    char* const arguments[] = {nullptr};
    FILE* pipe = nullptr;
    const OSStatus status = AuthorizationExecuteWithPrivileges(authorization, tool.constData(),
                                                               kAuthorizationFlagDefaults, arguments, &pipe);
    if (status != errAuthorizationSuccess)
        return static_cast<int16_t>(static_cast<uint32_t>(status) & 0xffff);

    const pid_t pid = fcntl(fileno(pipe), F_GETOWN);
    // We give the script no input: it sees the end of it at once, as an unprivileged script
    // does, instead of waiting for us forever.
    shutdown(fileno(pipe), SHUT_WR);
    // Read the script's output to its end, so that a talkative script never blocks on a full pipe.
    char buffer[4096];
    while (fread(buffer, 1, sizeof buffer, pipe) > 0) {
    }
    int waitStatus = -1;
    if (pid > 0) {
        while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
        }
    }
    fclose(pipe);
    return waitStatus;
}

int RunScript(const QString& path)
{
    QProcess task;
    task.setProgram(path);
    task.setProcessChannelMode(QProcess::ForwardedChannels);
    task.setStandardInputFile(QProcess::nullDevice());
    task.start();
    if (!task.waitForStarted(-1))
        return -1;
    task.waitForFinished(-1);
    return task.exitCode();
}
