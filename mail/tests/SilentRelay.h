// A relay on 127.0.0.1 before a service: silent, it accepts connections and never reads or
// answers them; otherwise it passes new connections on to the service, both ways.
#pragma once

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

class SilentRelay : public QObject
{
public:
    explicit SilentRelay(quint16 target) : _target(target)
    {
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* incoming = _server.nextPendingConnection()) {
                if (_silent)
                    continue; // kept open as long as the relay, never read nor answered
                auto* outgoing = new QTcpSocket(incoming);
                // Bytes that come before the service's connection wait in the socket.
                connect(incoming, &QTcpSocket::readyRead, outgoing, [incoming, outgoing] {
                    if (outgoing->state() == QAbstractSocket::ConnectedState)
                        outgoing->write(incoming->readAll());
                });
                connect(outgoing, &QTcpSocket::connected, incoming,
                        [incoming, outgoing] { outgoing->write(incoming->readAll()); });
                connect(outgoing, &QTcpSocket::readyRead, incoming,
                        [incoming, outgoing] { incoming->write(outgoing->readAll()); });
                connect(outgoing, &QTcpSocket::disconnected, incoming, &QTcpSocket::disconnectFromHost);
                connect(incoming, &QTcpSocket::disconnected, outgoing, &QTcpSocket::disconnectFromHost);
                outgoing->connectToHost(QHostAddress::LocalHost, _target);
            }
        });
    }

    bool listen() { return _server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return _server.serverPort(); }
    // Connections already accepted stay as they are.
    void setSilent(bool silent) { _silent = silent; }

private:
    QTcpServer _server;
    quint16 _target;
    bool _silent = true;
};
