/*
 * Runs FTP commands one at a time over a control socket, with a second, passive-mode socket for
 * file data. Public calls only append to a queue; startNext takes the next command from the event
 * loop, sends its first line and sets _step to the reply it waits for. handleReply advances _step
 * as replies arrive, and finishCurrent reports the result and schedules the next command, or emits
 * done() when the queue is empty. _staleReplies keeps the two sides in step after a command ended
 * before its replies came.
 */
#include "FtpClient.h"

#include <QIODevice>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QTcpSocket>

#include <cctype>

FtpClient::FtpClient(QObject* parent) : QObject(parent), _control(new QTcpSocket(this))
{
    // No proxy: the client has no proxy command, and the data connection goes to the control
    // connection's peer, which a proxy would hide.
    _control->setProxy(QNetworkProxy::NoProxy);
    connect(_control, &QTcpSocket::hostFound, this, [this] {
        if (_state == HostLookup)
            setState(Connecting);
    });
    // Connecting is announced even if hostFound did not do it, so listeners see that state before
    // Connected; FTPFileDownloader starts its timer on it.
    connect(_control, &QTcpSocket::connected, this, [this] {
        if (_state == HostLookup)
            setState(Connecting);
        setState(Connected);
    });
    connect(_control, &QTcpSocket::readyRead, this, &FtpClient::controlReadyRead);
    connect(_control, &QTcpSocket::errorOccurred, this, &FtpClient::controlError);
    connect(_control, &QTcpSocket::disconnected, this, &FtpClient::controlDisconnected);
}

FtpClient::~FtpClient()
{
    // No signal may reach the owner while it destroys us.
    _control->disconnect(this);
    if (_data != nullptr)
        _data->disconnect(this);
    _control->abort();
}

// Like the other queueing calls, this only records its arguments and returns the command's id. The
// text field holds the host, user, folder, raw line or file name, depending on the kind.
int FtpClient::connectToHost(const QString& host, quint16 port)
{
    PendingCommand command;
    command.kind = ConnectToHost;
    command.text = host;
    command.port = port;
    return enqueue(command);
}

int FtpClient::login(const QString& user, const QString& password)
{
    PendingCommand command;
    command.kind = Login;
    command.text = user;
    command.password = password;
    return enqueue(command);
}

int FtpClient::cd(const QString& dir)
{
    PendingCommand command;
    command.kind = Cd;
    command.text = dir;
    return enqueue(command);
}

int FtpClient::rawCommand(const QString& text)
{
    PendingCommand command;
    command.kind = RawCommand;
    command.text = text;
    return enqueue(command);
}

// The device must stay open until the command ends. It is tested before each write, so one that
// has gone away fails the transfer when the next data arrives.
int FtpClient::get(const QString& file, QIODevice* device, TransferType type)
{
    PendingCommand command;
    command.kind = Get;
    command.text = file;
    command.device = device;
    command.type = type;
    return enqueue(command);
}

int FtpClient::close()
{
    PendingCommand command;
    command.kind = Close;
    return enqueue(command);
}

// Drops the queue and ends the running command early. The work is mostly bookkeeping: replies the
// server still owes are counted in _staleReplies, or they would be taken as answers to the next
// command. With nothing running, only the queue is cleared.
void FtpClient::abort()
{
    _queue.clear();
    if (!_running)
        return;
    // A reply can be owed only over a live control connection. The test relies on the order of the
    // State values.
    const bool controlUp = _state >= Connected && _control->state() == QAbstractSocket::ConnectedState;
    switch (_step) {
    // In mid-transfer two replies are owed, for instance 426 for the broken retrieval and 226 for
    // ABOR. If the final transfer reply has already come, _replyDone is true and only one is owed.
    case AwaitRetrieve:
    case Transferring:
        // The retrieval's own end (unless it came already), then the answer to ABOR.
        _staleReplies += (_replyDone ? 0 : 1) + 1;
        send(QStringLiteral("ABOR"));
        break;
    case AwaitPassive:
        // Once the data connection is being opened, the PASV reply has come.
        _staleReplies += controlUp && _data == nullptr ? 1 : 0;
        break;
    case AwaitGreeting:
    case AwaitUser:
    case AwaitPassword:
    case AwaitReply:
    case AwaitType:
        _staleReplies += controlUp ? 1 : 0;
        break;
    default:
        break;
    }
    _step = Idle;
    closeDataConnection();
    // Before the connection is up there is no conversation to keep, so the socket is dropped at
    // once.
    if (_state < Connected) {
        _control->abort();
        setState(Unconnected);
    }
    // Like every other end, reported from the event loop, not from inside the caller. Commands
    // queued after abort() are not dropped with it: they run next.
    const int id = _current.id;
    QMetaObject::invokeMethod(
        this,
        [this, id] {
            // The command may have ended before this runs, and the id check keeps a later command
            // from being failed in its place.
            if (_running && _current.id == id)
                finishCurrent(true, UnknownError, tr("Aborted"), false);
        },
        Qt::QueuedConnection);
}

// Returns 0 when no command is running.
int FtpClient::currentId() const
{
    return _running ? _current.id : 0;
}

FtpClient::Command FtpClient::currentCommand() const
{
    return _running ? _current.kind : None;
}

bool FtpClient::hasPendingCommands() const
{
    return !_queue.isEmpty();
}

// Numbers the command and queues it. It starts later from the event loop, so the caller has the id
// before any signal about it is emitted.
int FtpClient::enqueue(PendingCommand command)
{
    command.id = _nextId++;
    _queue.append(command);
    scheduleNext();
    return command.id;
}

void FtpClient::scheduleNext()
{
    // At most one start is pending at a time. While a command runs nothing is scheduled, because
    // finishCurrent does that when it ends.
    if (_scheduled || _running || _queue.isEmpty())
        return;
    _scheduled = true;
    QMetaObject::invokeMethod(this, &FtpClient::startNext, Qt::QueuedConnection);
}

// Starts the oldest queued command. Each branch either sends one line and sets _step, or finishes
// the command at once. The queue is checked again because abort() may have emptied it since the
// start was scheduled.
void FtpClient::startNext()
{
    _scheduled = false;
    if (_running || _queue.isEmpty())
        return;
    _current = _queue.takeFirst();
    _running = true;
    _error = NoError;
    _errorString.clear();

    // A slot may delete the client or end the command, so both are checked after the signal.
    QPointer<FtpClient> self(this);
    emit commandStarted(_current.id);
    if (!self || !_running)
        return;

    // Names come from the server's own lists: a line break in one would smuggle in commands.
    static const QRegularExpression lineBreak(QStringLiteral("[\\r\\n]"));
    if (_current.text.contains(lineBreak) || _current.password.contains(lineBreak)) {
        finishCurrent(true, UnknownError, tr("Line break in a command argument"));
        return;
    }

    // Both the socket and the announced state must say connected, as the two can differ for a
    // moment while a connection goes up or down.
    const bool connected = _control->state() == QAbstractSocket::ConnectedState && _state >= Connected;
    switch (_current.kind) {
    case ConnectToHost:
        if (_state != Unconnected) {
            finishCurrent(true, UnknownError, tr("Already connected"));
            return;
        }
        // Half a line, an open multi-line reply or owed replies from an earlier connection mean
        // nothing on a new one and would make its greeting unreadable or swallow it.
        _lineBuffer.clear();
        _multiLineCode = 0;
        _staleReplies = 0;
        _step = AwaitGreeting;
        // Set before the socket call, since the hostFound handler moves to Connecting only from
        // HostLookup.
        setState(HostLookup);
        _control->connectToHost(_current.text, _current.port);
        return;
    case Login:
        if (!connected) {
            finishCurrent(true, NotConnected, tr("Not connected"));
            return;
        }
        _step = AwaitUser;
        send(QStringLiteral("USER ") +
             (_current.text.isEmpty() ? QStringLiteral("anonymous") : _current.text));
        return;
    case Cd:
    case RawCommand:
        if (!connected) {
            finishCurrent(true, NotConnected, tr("Not connected"));
            return;
        }
        _step = AwaitReply;
        send(_current.kind == Cd ? QStringLiteral("CWD ") + _current.text : _current.text);
        return;
    case Get:
        if (!connected) {
            finishCurrent(true, NotConnected, tr("Not connected"));
            return;
        }
        _transferred = 0;
        _transferTotal = 0;
        // A transfer ends only when both flags are set, so both start out false.
        _dataDone = false;
        _replyDone = false;
        _step = AwaitType;
        send(_current.type == Binary ? QStringLiteral("TYPE I") : QStringLiteral("TYPE A"));
        return;
    case Close:
        // With the connection already gone there is nobody to send QUIT to, and the close counts
        // as a success. Closing is still announced first, so listeners can tell this from a lost
        // line.
        if (_control->state() == QAbstractSocket::UnconnectedState) {
            if (_state != Unconnected) {
                setState(Closing);
                setState(Unconnected);
            }
            finishCurrent(false);
            return;
        }
        setState(Closing);
        _step = AwaitQuit;
        _replyFailed = false;
        _replyText.clear();
        // A socket still connecting, or already shutting down, cannot carry QUIT and is dropped
        // instead.
        if (_control->state() == QAbstractSocket::ConnectedState) {
            send(QStringLiteral("QUIT"));
        } else {
            _control->abort();
            setState(Unconnected);
            finishCurrent(false);
        }
        return;
    case None:
        break;
    }
    finishCurrent(true, UnknownError, tr("Unknown command"));
}

// The common end of every command. A failure normally drops the queue, because later commands
// depend on earlier ones; abort() passes false to keep those queued after it. With nothing running
// it returns at once, so a second report of the same end has no effect.
void FtpClient::finishCurrent(bool failed, Error error, const QString& text, bool dropQueue)
{
    if (!_running)
        return;
    const int id = _current.id;
    _step = Idle;
    if (failed) {
        _error = error == NoError ? UnknownError : error;
        _errorString = text;
        // Remembered until done(): if an aborted command is followed by a successful close, done()
        // still carries true.
        _failedSinceDone = true;
        if (dropQueue)
            _queue.clear();
    }

    // While commandFinished is delivered, currentId() and currentCommand() still name the
    // finished command.
    QPointer<FtpClient> self(this);
    emit commandFinished(id, failed);
    if (!self)
        return;
    // Cleared only after commandFinished, so a command queued by a slot just joins the queue. It
    // also delays done(), which waits for an empty queue.
    _running = false;
    _current = PendingCommand();
    if (_queue.isEmpty()) {
        const bool anyFailed = _failedSinceDone;
        _failedSinceDone = false;
        emit done(anyFailed);
        if (!self)
            return;
    }
    scheduleNext();
}

// Emits only on a real change, so several paths may set the same state without repeated signals.
void FtpClient::setState(State state)
{
    if (_state == state)
        return;
    _state = state;
    emit stateChanged(state);
}

void FtpClient::send(const QString& line)
{
    _control->write(line.toLatin1() + "\r\n");
}

// Cuts the byte stream into lines and joins multi-line replies. "220-Hello" followed by "220
// Ready" becomes one reply with code 220 and text "Hello\nReady". Lines without a code outside
// such a reply are ignored.
void FtpClient::controlReadyRead()
{
    while (_control->bytesAvailable() > 0) {
        // The two extra bytes leave room for the line end of a line of the greatest length. What
        // is left after the inner loop is at most MaxReplyLineLength, so at least two bytes can be
        // read each time round.
        _lineBuffer += _control->read(MaxReplyLineLength + 2 - _lineBuffer.size());
        int end;
        while ((end = _lineBuffer.indexOf('\n')) >= 0) {
            QByteArray line = _lineBuffer.left(end);
            _lineBuffer.remove(0, end + 1);
            if (line.endsWith('\r'))
                line.chop(1);
            const QString text = QString::fromLatin1(line);
            const bool coded = line.size() >= 3 && std::isdigit(uchar(line[0])) &&
                               std::isdigit(uchar(line[1])) && std::isdigit(uchar(line[2]));
            const int code = coded ? line.left(3).toInt() : 0;
            if (_multiLineCode != 0) {
                // Only the opening code followed by a space, or standing alone, ends the reply;
                // other lines belong to its text even if they start with digits.
                if (coded && code == _multiLineCode && (line.size() == 3 || line[3] == ' ')) {
                    const QString all = _multiLineText + QLatin1Char('\n') + text.mid(4);
                    _multiLineCode = 0;
                    _multiLineText.clear();
                    handleReply(code, all);
                } else if (_multiLineText.size() < MaxReplyLineLength) {
                    _multiLineText += QLatin1Char('\n') + text;
                }
            } else if (coded && line.size() > 3 && line[3] == '-') {
                _multiLineCode = code;
                _multiLineText = text.mid(4);
            } else if (coded) {
                handleReply(code, text.mid(4));
            }
            // Handling the reply may have closed the connection, and lines left in the buffer then
            // belong to nothing.
            if (_control->state() != QAbstractSocket::ConnectedState)
                return;
        }
        if (_lineBuffer.size() > MaxReplyLineLength) {
            // A reply line that never ends: the server is not speaking FTP.
            _lineBuffer.clear();
            connectionLost(tr("Reply line too long"));
            return;
        }
    }
}

// Moves the running command on by one reply. The first digit decides in most steps: 1 means more
// will follow, 2 success, 3 more input wanted, 4 and 5 failure.
void FtpClient::handleReply(int code, const QString& text)
{
    const int kind = code / 100;
    if (_staleReplies > 0) {
        // Owed for a command that ended before its reply came (aborted, or a failed write).
        if (kind != 1)
            --_staleReplies;
        return;
    }
    switch (_step) {
    case AwaitGreeting:
        if (kind == 1)
            return;
        if (kind == 2)
            finishCurrent(false);
        else
            finishCurrent(true, ConnectionRefused, text);
        return;
    case AwaitUser:
        // Some servers accept the user name alone (230), others ask for a password (331).
        if (kind == 2) {
            setState(LoggedIn);
            finishCurrent(false);
        } else if (kind == 3) {
            _step = AwaitPassword;
            QString password = _current.password;
            if (_current.text.isEmpty())
                password = QStringLiteral("anonymous@");
            send(QStringLiteral("PASS ") + password);
        } else {
            finishCurrent(true, UnknownError, text);
        }
        return;
    case AwaitPassword:
        if (kind == 2) {
            setState(LoggedIn);
            finishCurrent(false);
        } else {
            finishCurrent(true, UnknownError, text);
        }
        return;
    case AwaitReply:
        // Emitted before the command is finished, so a receiver can match the reply by
        // currentId(), as FTPFileDownloader does for SIZE.
        if (_current.kind == RawCommand) {
            QPointer<FtpClient> self(this);
            emit rawCommandReply(code, text);
            if (!self || !_running)
                return;
        }
        if (kind == 1)
            return;
        // A 3xx reply counts as success here: 350 passes and 550 fails.
        finishCurrent(kind >= 4, UnknownError, text);
        return;
    case AwaitType:
        if (kind != 2) {
            finishCurrent(true, UnknownError, text);
            return;
        }
        _step = AwaitPassive;
        send(QStringLiteral("PASV"));
        return;
    case AwaitPassive:
        if (code != 227) {
            finishCurrent(true, UnknownError, text);
            return;
        }
        openDataConnection(text);
        return;
    case AwaitRetrieve:
    case Transferring:
        if (kind == 1) {
            _step = Transferring;
            // Servers may name the size in the opening reply: "(1024 bytes)" sets the total to
            // 1024. Without it the total stays 0.
            static const QRegularExpression sizeText(QStringLiteral("\\((\\d+) bytes\\)"));
            const QRegularExpressionMatch match = sizeText.match(text);
            if (match.hasMatch())
                _transferTotal = match.captured(1).toLongLong();
            return;
        }
        if (kind == 2) {
            // The final reply may overtake the last data, so it does not end the transfer by
            // itself.
            _replyDone = true;
            maybeFinishTransfer();
            return;
        }
        closeDataConnection();
        finishCurrent(true, UnknownError, text);
        return;
    case AwaitQuit:
        // The server answers QUIT and closes; controlDisconnected ends the command, failed when
        // the answer was a refusal.
        if (kind == 1)
            return;
        _replyFailed = kind != 2;
        _replyText = text;
        _control->disconnectFromHost();
        return;
    case Idle:
        return;
    }
}

// While the greeting is awaited, any socket error fails the connect command. The error text is
// read before abort(), which resets the socket.
void FtpClient::controlError()
{
    const QAbstractSocket::SocketError socketError = _control->error();
    if (_step == AwaitGreeting) {
        const Error error =
            socketError == QAbstractSocket::HostNotFoundError ? HostNotFound : ConnectionRefused;
        const QString text = _control->errorString();
        _control->abort();
        setState(Unconnected);
        finishCurrent(true, error, text);
        return;
    }
    if (socketError == QAbstractSocket::RemoteHostClosedError)
        return; // disconnected() follows
    connectionLost(_control->errorString());
}

// After QUIT the disconnection is the expected end, and a server that closes without answering
// also counts as a success. In any other step, even with no command running, the connection is
// treated as lost.
void FtpClient::controlDisconnected()
{
    if (_step == AwaitQuit) {
        setState(Unconnected);
        finishCurrent(_replyFailed, UnknownError, _replyText);
        return;
    }
    connectionLost(tr("Connection closed"));
}

// The data socket is closed first so that it cannot report the same loss itself. The state changes
// before the command is failed; if none was running, the state change is the only sign.
void FtpClient::connectionLost(const QString& reason)
{
    closeDataConnection();
    _control->abort();
    QPointer<FtpClient> self(this);
    setState(Unconnected);
    if (!self)
        return;
    finishCurrent(true, UnknownError, reason);
}

// Takes the port from the last two of the six numbers in the 227 reply: "195,80" gives 195 * 256 +
// 80 = 50000. RETR is sent only once the data connection is up.
void FtpClient::openDataConnection(const QString& passiveReply)
{
    static const QRegularExpression address(QStringLiteral("(\\d+),(\\d+),(\\d+),(\\d+),(\\d+),(\\d+)"));
    const QRegularExpressionMatch match = address.match(passiveReply);
    if (!match.hasMatch()) {
        finishCurrent(true, UnknownError, tr("Bad passive mode reply"));
        return;
    }
    const int port = match.captured(5).toInt() * 256 + match.captured(6).toInt();
    if (port <= 0 || port > 65535) {
        finishCurrent(true, UnknownError, tr("Bad passive mode reply"));
        return;
    }
    closeDataConnection();
    _data = new QTcpSocket(this);
    _data->setProxy(QNetworkProxy::NoProxy);
    connect(_data, &QTcpSocket::connected, this, [this] {
        _step = AwaitRetrieve;
        send(QStringLiteral("RETR ") + _current.text);
    });
    connect(_data, &QTcpSocket::readyRead, this, &FtpClient::dataReadyRead);
    connect(_data, &QTcpSocket::disconnected, this, &FtpClient::dataFinished);
    connect(_data, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            return; // disconnected() follows
        // Read first, because closeDataConnection() sets _data to null.
        const QString text = _data->errorString();
        closeDataConnection();
        finishCurrent(true, UnknownError, text);
    });
    // The data connection goes to the server we talk to, whatever address the reply names.
    _data->connectToHost(_control->peerAddress(), quint16(port));
}

// Writes what has arrived to the device and reports the bytes so far. A short or failed write ends
// the command, and the replies still owed are counted as in abort().
void FtpClient::dataReadyRead()
{
    if (_data == nullptr)
        return;
    const QByteArray chunk = _data->readAll();
    if (chunk.isEmpty())
        return;
    if (_current.device.isNull() || _current.device->write(chunk) != chunk.size()) {
        closeDataConnection();
        _staleReplies += (_replyDone ? 0 : 1) + 1;
        send(QStringLiteral("ABOR"));
        _step = Idle;
        finishCurrent(true, UnknownError, tr("Cannot write the received data"));
        return;
    }
    _transferred += chunk.size();
    emit dataTransferProgress(_transferred, _transferTotal);
}

void FtpClient::dataFinished()
{
    if (_data == nullptr)
        return;
    // Bytes may still be buffered when the disconnection is signalled, and without this last read
    // the end of the file would be lost. A failed write or a slot may have ended the transfer,
    // hence the check that follows.
    dataReadyRead();
    if (!_running || _data == nullptr)
        return;
    _dataDone = true;
    maybeFinishTransfer();
}

// The data connection's end and the final reply travel on separate connections and may come in
// either order. Ending on the reply alone could cut the file short; ending on the data alone would
// leave the reply to be taken for the next command's.
void FtpClient::maybeFinishTransfer()
{
    if (!_dataDone || !_replyDone)
        return;
    closeDataConnection();
    finishCurrent(false);
}

// Signals are cut before abort(), which would otherwise trigger dataFinished. Deletion is deferred
// because the socket's own slots call this.
void FtpClient::closeDataConnection()
{
    if (_data == nullptr)
        return;
    _data->disconnect(this);
    _data->abort();
    _data->deleteLater();
    _data = nullptr;
}
