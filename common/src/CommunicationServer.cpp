#include "CommunicationServer.h"

#include "CommonLog.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>

#include <utility>

CommunicationServer::CommunicationServer() : QObject(nullptr) {}

CommunicationServer::~CommunicationServer()
{
    // The sockets die with _server after this body has run; keep their last signals away
    // from a half-destroyed server.
    for (QTcpSocket* socket : _server.findChildren<QTcpSocket*>())
        socket->disconnect(this);
    if (_server.isListening())
        _server.close();
}

bool CommunicationServer::init()
{
    connect(&_server, &QTcpServer::newConnection, this, &CommunicationServer::addClientConnection,
            Qt::UniqueConnection);
    return _server.listen(QHostAddress::LocalHost, 0);
}

bool CommunicationServer::isInitialized() const
{
    return _server.isListening();
}

quint16 CommunicationServer::port() const
{
    return _server.isListening() ? _server.serverPort() : 0;
}

bool CommunicationServer::sendMessage(quint32 messageType, const QByteArray& message,
                                      const QList<int>& descriptors)
{
    if (descriptors.isEmpty() || _clients.isEmpty())
        return false;
    const QByteArray frame = CommunicationFrame::build(messageType, message);
    for (int descriptor : descriptors) {
        for (QTcpSocket* socket : std::as_const(_clients)) {
            if (socket->socketDescriptor() != descriptor)
                continue;
            socket->write(frame);
            // Handed to the system now: the thread may not return to its event loop for a
            // while (a batch of drive set-ups), and the client must not wait for it. What the
            // system cannot take yet leaves as the socket drains. The frames of a reply leave
            // together once the handler of the request returns: one write, not one per frame.
            if (_dispatching > 0) {
                if (!_unflushed.contains(socket))
                    _unflushed.append(socket);
            } else {
                socket->flush();
            }
        }
    }
    return true;
}

void CommunicationServer::flushReplies()
{
    const QList<QPointer<QTcpSocket>> sockets = std::exchange(_unflushed, {});
    for (const QPointer<QTcpSocket>& socket : sockets)
        if (!socket.isNull() && _clients.contains(socket.data()))
            socket->flush();
}

void CommunicationServer::addClientConnection()
{
    while (_server.hasPendingConnections()) {
        QTcpSocket* socket = _server.nextPendingConnection();
        if (socket == nullptr)
            break;
        const int descriptor = int(socket->socketDescriptor());
        // Replies of several frames leave one after the other, not held back until the client
        // acknowledges the first.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        _clients.append(socket);
        _connections.insert(socket, Connection{descriptor, {}});
        connect(socket, &QTcpSocket::disconnected, this, &CommunicationServer::removeClientConnection);
        connect(socket, &QTcpSocket::readyRead, this, &CommunicationServer::dataReceived);
        emit addDescriptor(descriptor);
    }
}

void CommunicationServer::removeClientConnection()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (socket == nullptr)
        return;
    const auto connection = _connections.constFind(socket);
    const int descriptor =
        connection != _connections.constEnd() ? connection->descriptor : int(socket->socketDescriptor());
    emit removeDescriptor(descriptor);
    if (connection != _connections.constEnd())
        _heldTotal -= connection->counted;
    _connections.remove(socket);
    _clients.removeOne(socket);
    socket->deleteLater();
}

void CommunicationServer::dataReceived()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (socket == nullptr || socket->bytesAvailable() <= 0)
        return;
    auto connection = _connections.find(socket);
    if (connection == _connections.end())
        return;
    connection->parser.append(socket->readAll());

    // A receiver may run an event loop or delete us: look the connection up again per frame.
    const QPointer<CommunicationServer> self(this);
    quint32 messageType = 0;
    QByteArray payload;
    while (true) {
        connection = _connections.find(socket);
        if (connection == _connections.end())
            return;
        if (!connection->parser.next(messageType, payload))
            break;
        ++_dispatching;
        emit messageReceived(messageType, payload, connection->descriptor);
        if (self.isNull())
            return;
        if (--_dispatching == 0)
            flushReplies();
    }
    // What is still held is the beginning of a frame.
    holdWithinLimit(*connection);
}

void CommunicationServer::holdWithinLimit(Connection& connection)
{
    const qint64 kept = connection.parser.keptBytes();
    _heldTotal += kept - connection.counted;
    connection.counted = kept;
    while (_heldTotal > CommunicationFrame::MaxHeldTotal) {
        // The connection that holds the most goes (the oldest among equals), so that peers that
        // never finish their frames do not shut every other client out.
        QTcpSocket* largest = nullptr;
        qint64 largestKept = 0;
        for (QTcpSocket* client : std::as_const(_clients)) {
            const auto held = _connections.constFind(client);
            if (held != _connections.constEnd() && held->counted > largestKept) {
                largest = client;
                largestKept = held->counted;
            }
        }
        const auto closing = _connections.find(largest);
        if (closing == _connections.end())
            return;
        CommonLog::warning(
            QStringLiteral("Local link: unfinished frames would hold more than %1 bytes; closing "
                           "the connection of descriptor %2, which holds %3")
                .arg(CommunicationFrame::MaxHeldTotal)
                .arg(closing->descriptor)
                .arg(largestKept),
            "CommunicationServer::dataReceived");
        _heldTotal -= largestKept;
        closing->counted = 0;
        closing->parser.clear();
        // Its disconnection removes it from the lists.
        largest->abort();
    }
}
