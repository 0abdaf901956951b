#include "qtservice.h"

#include "ServiceControl.h"

#include <KovixPlatform/SystemPaths.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char RunMarker[] = "QTSERVICE_RUN";
// The descriptor on which the background copy tells the starting process whether it came up:
// "ready", or why not, on one line.
const char ReadyVariable[] = "KOVIX_SERVICE_READY_FD";
const char ReadyWord[] = "ready";
// The copy found another instance holding the control socket.
const char RunningWord[] = "running";

void print(const QString& text)
{
    fprintf(stdout, "%s\n", text.toLocal8Bit().constData());
    fflush(stdout);
}

QString alreadyRunning(const QString& name)
{
    return QStringLiteral("The service %1 is already running.").arg(name);
}

bool isOption(const QString& argument, const char* shortForm, const char* longForm)
{
    return argument == QLatin1String(shortForm) || argument == QLatin1String(longForm);
}

// Waits until the descriptor is ready for `events` or the deadline passes.
bool waitReady(int fd, short events, int timeoutMs)
{
    pollfd entry = {fd, events, 0};
    int result;
    do {
        result = poll(&entry, 1, timeoutMs);
    } while (result < 0 && errno == EINTR);
    // A hang-up also makes poll return above 0, so the recv that follows sees the end; a timeout
    // and an error both give false.
    return result > 0;
}

// The copy's end of the start-up line, taken from the environment so that nothing the service
// starts inherits it; -1 when the copy was not started by a starting process.
int takeReadyDescriptor()
{
    bool ok = false;
    const int fd = qEnvironmentVariable(ReadyVariable).toInt(&ok);
    qunsetenv(ReadyVariable);
    // Numbers 0 to 2 are the standard streams and are refused; fcntl fails for a descriptor that
    // is not open, so a stale number gives -1 too.
    if (!ok || fd <= STDERR_FILENO || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        return -1;
    return fd;
}

// Reads the copy's one line; empty when it ended without a word. timedOut tells the two apart
// from a copy that is still silent at the deadline.
QString readStartLine(int fd, int timeoutMs, bool* timedOut)
{
    *timedOut = false;
    QByteArray line;
    const QDeadlineTimer deadline(timeoutMs);
    while (!line.contains('\n') && line.size() < 1024) {
        // Each wait gets only what is left of the one deadline: after 5 s of 20 s the next poll is
        // given about 15000 ms.
        if (!waitReady(fd, POLLIN, int(qMax<qint64>(0, deadline.remainingTime())))) {
            *timedOut = true;
            break;
        }
        char buffer[256];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 means that the copy's end was closed, for example by its exit, so timedOut stays
        // false.
        if (n <= 0)
            break;
        line.append(buffer, int(n));
    }
    return QString::fromUtf8(line.left(line.indexOf('\n'))).trimmed();
}

} // namespace

// Controller: plain blocking socket calls, so it works before any Qt application exists.

QtServiceController::QtServiceController(const QString& name) : _name(name) {}

QString QtServiceController::SocketPath(const QString& serviceName)
{
    return QString::fromStdString(KovixPlatform::SystemPath("/var/tmp/" + serviceName.toStdString()));
}

QString QtServiceController::socketPath() const
{
    return SocketPath(_name);
}

bool QtServiceController::sendRequest(const QString& request, int timeoutMs) const
{
    const QByteArray path = QFile::encodeName(socketPath());
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero: with the 108 bytes of sun_path on Linux,
    // 107 is the longest. A longer one counts as nobody answering.
    if (size_t(path.size()) >= sizeof address.sun_path)
        return false;
    memcpy(address.sun_path, path.constData(), size_t(path.size()));

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool answered = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const QByteArray line = request.toUtf8() + "\r\n";
        // MSG_NOSIGNAL turns a peer that has gone into a failed send; SIGPIPE would by default end
        // this process.
        if (send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL) == line.size()) {
            QByteArray reply;
            char buffer[64];
            // An answer may come in pieces, so this reads until the instance closes the
            // connection, 16 bytes are in or a wait times out.
            while (reply.size() < 16 && waitReady(fd, POLLIN, timeoutMs)) {
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                reply.append(buffer, int(n));
            }
            // "false", a partial answer and silence all count as no.
            answered = reply == "true";
        }
    }
    close(fd);
    return answered;
}

bool QtServiceController::isRunning() const
{
    return sendRequest(QStringLiteral("alive"));
}

bool QtServiceController::stop()
{
    return sendRequest(QStringLiteral("terminate"));
}

bool QtServiceController::pause()
{
    return sendRequest(QStringLiteral("pause"));
}

bool QtServiceController::resume()
{
    return sendRequest(QStringLiteral("resume"));
}

bool QtServiceController::sendCommand(int code)
{
    return sendRequest(QStringLiteral("num:%1").arg(code));
}

// Service.

QtServiceBase* QtServiceBase::Instance = nullptr;

QtServiceBase::QtServiceBase(int argc, char** argv, const QString& name)
    : _name(name), _argc(argc), _argv(argv)
{
    for (int i = 0; i < argc; ++i)
        _arguments << QString::fromLocal8Bit(argv[i]);
    // The newest service wins; the destructor clears the pointer only if it is still its own.
    Instance = this;
}

QtServiceBase::~QtServiceBase()
{
    if (Instance == this)
        Instance = nullptr;
}

QtServiceBase* QtServiceBase::instance()
{
    return Instance;
}

int QtServiceBase::exec()
{
    const QString option = _arguments.value(1);
    QtServiceController controller(_name);

    if (option.isEmpty()) {
        if (qEnvironmentVariableIsSet(RunMarker)) {
            // The marker is ours; what the service starts does not inherit it.
            qunsetenv(RunMarker);
            _readyFd = takeReadyDescriptor();
            return runService(true);
        }
        if (controller.isRunning()) {
            print(alreadyRunning(_name));
            return 1;
        }
        return startDetached();
    }
    if (isOption(option, "-e", "-exec"))
        return runService(false);
    if (isOption(option, "-t", "-terminate")) {
        if (controller.stop())
            return 0;
        print(QStringLiteral("The service %1 could not be stopped.").arg(_name));
        return 1;
    }
    if (isOption(option, "-p", "-pause") || isOption(option, "-r", "-resume")) {
        const bool pausing = isOption(option, "-p", "-pause");
        if (pausing ? controller.pause() : controller.resume())
            return 0;
        print(QStringLiteral("The service %1 could not be %2.").arg(_name, pausing ? "paused" : "resumed"));
        return 1;
    }
    if (isOption(option, "-c", "-command")) {
        bool ok = false;
        const int code = _arguments.value(2).toInt(&ok);
        if (ok && controller.sendCommand(code))
            return 0;
        print(QStringLiteral("The command could not be sent to the service %1.").arg(_name));
        return 1;
    }
    if (isOption(option, "-i", "-install") || isOption(option, "-u", "-uninstall")) {
        print(QStringLiteral("The service %1 is run by the system's own service manager here; it is not "
                             "installed or uninstalled by itself.")
                  .arg(_name));
        return 1;
    }
    if (isOption(option, "-v", "-version")) {
        printVersion();
        return 0;
    }
    printHelp();
    return isOption(option, "-h", "-help") ? 0 : 1;
}

int QtServiceBase::runService(bool withControlSocket)
{
    int argc = _argc;
    createApplication(argc, _argv);

    ServiceControlServer control(this);
    if (withControlSocket) {
        const QString path = QtServiceController::SocketPath(_name);
        QString reason;
        const ServiceControlServer::ListenResult listening = control.listen(path, &reason);
        // The starting process says what came of it, when there is one to tell.
        if (listening == ServiceControlServer::AlreadyServed) {
            if (!reportStart(QLatin1String(RunningWord)))
                print(alreadyRunning(_name));
            return 1;
        }
        if (listening == ServiceControlServer::Failed) {
            const QString failure =
                QStringLiteral("could not serve its control socket %1 (%2)").arg(path, reason);
            if (!reportStart(failure))
                print(QStringLiteral("The service %1 %2.").arg(_name, failure));
            return -1;
        }
        reportStart(QLatin1String(ReadyWord));
    }
    ServiceSignalWatcher signalWatcher(this);

    QTimer::singleShot(0, qApp, [this] {
        if (!_stopped)
            start();
    });
    return executeApplication();
}

bool QtServiceBase::reportStart(const QString& line)
{
    // A second report, or one without a starting process, finds -1 here and returns false.
    if (_readyFd < 0)
        return false;
    const QByteArray bytes = line.toUtf8() + '\n';
    const bool told = send(_readyFd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    close(_readyFd);
    _readyFd = -1;
    return told;
}

int QtServiceBase::startDetached()
{
    // The copy answers on its end of this line once it serves its control socket, or says why
    // it cannot; its end outlives the exec, ours does not.
    int line[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line) != 0 || fcntl(line[1], F_SETFD, 0) != 0) {
        print(QStringLiteral("The service %1 could not start: %2.")
                  .arg(_name, QString::fromLocal8Bit(strerror(errno))));
        return 1;
    }
    QProcess process;
    // The running program itself, whatever folder it was started from.
    QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (program.isEmpty())
        program = QFileInfo(_arguments.value(0)).absoluteFilePath();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(RunMarker), QStringLiteral("1"));
    environment.insert(QLatin1String(ReadyVariable), QString::number(line[1]));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(QStringLiteral("/"));
    process.setProgram(program);
    process.setArguments(_arguments.mid(1));
    const bool started = process.startDetached();
    close(line[1]);
    if (!started) {
        close(line[0]);
        print(QStringLiteral("The service %1 could not start: %2.").arg(_name, process.errorString()));
        return 1;
    }
    bool timedOut = false;
    const QString answer = readStartLine(line[0], _startTimeoutMs, &timedOut);
    close(line[0]);
    if (answer == QLatin1String(ReadyWord))
        return 0;
    if (answer == QLatin1String(RunningWord)) {
        print(alreadyRunning(_name));
        return 1;
    }
    QString reason;
    if (!answer.isEmpty())
        reason = QStringLiteral("its background copy ") + answer;
    else if (timedOut)
        reason = QStringLiteral("its background copy did not serve its control socket within %1 s")
                     .arg(_startTimeoutMs / 1000.0);
    else
        reason = QStringLiteral("its background copy ended before it served its control socket");
    print(QStringLiteral("The service %1 could not start: %2.").arg(_name, reason));
    return 1;
}

void QtServiceBase::requestStop()
{
    // Two terminate requests may be queued before the first one runs; the flag makes stop() run
    // once.
    if (_stopped)
        return;
    _stopped = true;
    stop();
    // The loop is told to end only after stop() has returned.
    QCoreApplication::quit();
}

QString QtServiceBase::handleRequest(const QString& request)
{
    const QString yes = QStringLiteral("true");
    const QString no = QStringLiteral("false");
    if (request == QLatin1String("alive"))
        return yes;
    if (request == QLatin1String("terminate")) {
        // Signals come this way too, so this flag also keeps SIGTERM and SIGINT from stopping the
        // service.
        if (_flags & CannotBeStopped)
            return no;
        // Answered first: stopping waits for the service's threads.
        QTimer::singleShot(0, qApp, [this] { requestStop(); });
        return yes;
    }
    if (request == QLatin1String("pause") || request == QLatin1String("resume")) {
        if (!(_flags & CanBeSuspended))
            return no;
        // The hook runs before the answer goes out, so the client waits for it.
        if (request == QLatin1String("pause"))
            pause();
        else
            resume();
        return yes;
    }
    if (request.startsWith(QLatin1String("num:"))) {
        bool ok = false;
        // "num:12" gives 12; "num:" and "num:x" are answered "false" without a call to
        // processCommand.
        const int code = request.mid(4).toInt(&ok);
        if (!ok)
            return no;
        processCommand(code);
        return yes;
    }
    return no;
}

void QtServiceBase::printVersion() const
{
    // The state is asked over the control socket, so an instance run with -e, which has none,
    // shows as not running.
    print(QStringLiteral("The service\n\t%1\n\t%2\n\nis %3")
              .arg(_name, _description,
                   QtServiceController(_name).isRunning() ? QStringLiteral("running")
                                                          : QStringLiteral("not running")));
}

void QtServiceBase::printHelp() const
{
    print(QStringLiteral("%1 -[i|u|e|t|p|r|c|v|h]\n"
                         "\t-i(nstall) [account] [password]\t: Install the service\n"
                         "\t-u(ninstall)\t: Uninstall the service\n"
                         "\t-e(xec)\t\t: Run as a regular application\n"
                         "\t-t(erminate)\t: Stop the service\n"
                         "\t-p(ause)\t: Pause the service\n"
                         "\t-r(esume)\t: Resume a paused service\n"
                         "\t-c(ommand) num\t: Send command code num to the service\n"
                         "\t-v(ersion)\t: Print version and status information\n"
                         "\t-h(elp)\t\t: Show this help\n"
                         "\tNo arguments\t: Start the service")
              .arg(_arguments.value(0)));
}
