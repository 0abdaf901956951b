#include "ServiceControl.h"

#include "qtservice.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

ServiceControlServer::ServiceControlServer(QtServiceBase* service) : _service(service)
{
    // Only the service's own user may drive it: terminate is on the other end of this socket.
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&_server, &QLocalServer::newConnection, this, &ServiceControlServer::acceptConnection);
}

ServiceControlServer::~ServiceControlServer()
{
    // The socket goes before the lock: the copy that takes the lock next finds the name free.
    _server.close();
    if (_lockFd >= 0)
        ::close(_lockFd);
}

ServiceControlServer::ListenResult ServiceControlServer::listen(const QString& path, QString* reason)
{
    _path = path;
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        *reason = QStringLiteral("its folder %1 cannot be made").arg(folder);
        return Failed;
    }
    // Whether another instance lives is told by its lock, not by an answer on the socket: an
    // instance that is still starting, or busy, answers nothing yet. The system drops the lock
    // when its holder dies, so a crashed instance leaves nothing in the way.
    const QString lockPath = path + QStringLiteral(".lock");
    _lockFd =
        ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    int locked = -1;
    if (_lockFd >= 0) {
        do {
            locked = flock(_lockFd, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
    }
    if (locked != 0) {
        const int error = errno;
        if (_lockFd >= 0)
            ::close(_lockFd);
        _lockFd = -1;
        if (error == EWOULDBLOCK)
            return AlreadyServed;
        *reason = QStringLiteral("its lock %1 cannot be taken: %2")
                      .arg(lockPath, QString::fromLocal8Bit(strerror(error)));
        return Failed;
    }
    // Only a dead instance's socket file can be left here now.
    QLocalServer::removeServer(path);
    if (_server.listen(path))
        return Listening;
    *reason = _server.errorString();
    return Failed;
}

void ServiceControlServer::acceptConnection()
{
    while (QLocalSocket* socket = _server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, this, &ServiceControlServer::readRequest);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (socket->bytesAvailable() > 0)
            readRequest();
    }
}

void ServiceControlServer::readRequest()
{
    auto* socket = qobject_cast<QLocalSocket*>(sender());
    if (socket == nullptr)
        return;
    // One request per connection, one line; a longer line is not ours.
    if (socket->canReadLine()) {
        const QString request = QString::fromUtf8(socket->readLine(256)).trimmed();
        socket->write(_service->handleRequest(request).toUtf8());
        // The pending answer is still sent before the connection closes, and the close tells the
        // client that the answer is complete.
        socket->disconnectFromServer();
    } else if (socket->bytesAvailable() > 256) {
        socket->abort();
    }
}

namespace {
int SignalPipeWrite = -1;

void forwardSignal(int)
{
    const char byte = 1;
    ssize_t ignored = write(SignalPipeWrite, &byte, 1);
    (void)ignored;
}
} // namespace

ServiceSignalWatcher::ServiceSignalWatcher(QtServiceBase* service) : _service(service)
{
    // Non-blocking at both ends: the handler cannot hang on a full pipe, and the drain loop in
    // signalArrived stops when it is empty.
    if (pipe2(_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    // Set before the handlers are installed, since a signal may come right after.
    SignalPipeWrite = _pipe[1];
    auto* notifier = new QSocketNotifier(_pipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &ServiceSignalWatcher::signalArrived);
    struct sigaction action = {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

ServiceSignalWatcher::~ServiceSignalWatcher()
{
    if (_pipe[0] < 0)
        return;
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    SignalPipeWrite = -1;
    close(_pipe[0]);
    close(_pipe[1]);
}

void ServiceSignalWatcher::signalArrived()
{
    char bytes[16];
    while (read(_pipe[0], bytes, sizeof bytes) > 0) {
    }
    // Several signals drained together make one request, and a service with CannotBeStopped
    // refuses it like one from the socket.
    _service->handleRequest(QStringLiteral("terminate"));
}
