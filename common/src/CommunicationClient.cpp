#include "CommunicationClient.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QPointer>
#include <QTimer>
#include <QtDebug>

CommunicationClient::CommunicationClient(quint16 port) : QObject(nullptr), _port(port)
{
    connect(&_socket, &QTcpSocket::readyRead, this, &CommunicationClient::dataReceived);
    connect(&_socket, &QTcpSocket::errorOccurred, this, &CommunicationClient::error);
    connect(&_socket, &QTcpSocket::hostFound, this, &CommunicationClient::sltHostFound);
    connect(&_socket, &QTcpSocket::connected, this, &CommunicationClient::sltHostConnected);
    connect(&_socket, &QTcpSocket::connected, this, &CommunicationClient::connectionAccepted);
}

CommunicationClient::~CommunicationClient()
{
    _socket.disconnect(this);
    _socket.abort();
}

void CommunicationClient::setPort(quint16 port)
{
    _port = port;
}

bool CommunicationClient::isConnected() const
{
    return _socket.state() == QAbstractSocket::ConnectedState;
}

void CommunicationClient::tryConnection()
{
    if (_socket.state() != QAbstractSocket::UnconnectedState)
        return;
    // Bytes held from an earlier connection belong to no frame of the next one.
    _parser.clear();
    _socket.connectToHost(QHostAddress::LocalHost, _port, QIODevice::ReadWrite);
}

void CommunicationClient::sendMessage(quint32 messageType, const QByteArray& message)
{
    _socket.write(CommunicationFrame::build(messageType, message));
}

void CommunicationClient::dataReceived()
{
    if (_socket.bytesAvailable() <= 0)
        return;
    _parser.append(_socket.readAll());
    const QPointer<CommunicationClient> self(this);
    quint32 messageType = 0;
    QByteArray payload;
    while (_parser.next(messageType, payload)) {
        emit messageReceived(messageType, payload);
        if (self.isNull())
            return;
    }
}

void CommunicationClient::error(QAbstractSocket::SocketError socketError)
{
    qDebug() << _socket.errorString();
    // The socket still reports itself connected while it signals the server's close: that is
    // a lost connection all the same, and the client must try again.
    if (isConnected() && socketError != QAbstractSocket::RemoteHostClosedError)
        return;
    emit connectionError();
    QTimer::singleShot(RetryIntervalMs, this, &CommunicationClient::tryConnection);
}

void CommunicationClient::sltHostFound() {}

void CommunicationClient::sltHostConnected()
{
    // Requests sent back to back leave at once, not held back until the server acknowledges
    // the one before. Set here, where the socket surely has its system socket.
    _socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

void CommunicationClient::SendDirectMessage(quint16 port, quint32 messageType, const QByteArray& message,
                                            int timeoutMs)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port, QIODevice::ReadWrite);
    if (socket.waitForConnected(timeoutMs)) {
        socket.write(CommunicationFrame::build(messageType, message));
        // Hand the bytes to the system before the abort, which discards what is still buffered.
        socket.flush();
        QCoreApplication::processEvents();
    }
    socket.abort();
}
