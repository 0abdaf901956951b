// A client of the local link: connects to 127.0.0.1 at the server's port and retries every
// 2000 ms while it is not connected.
#pragma once

#include "CommunicationFrame.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QTcpSocket>

class CommunicationClient : public QObject
{
    Q_OBJECT

public:
    explicit CommunicationClient(quint16 port);
    ~CommunicationClient() override;

    void setPort(quint16 port);
    bool isConnected() const;
    void sendMessage(quint32 messageType, const QByteArray& message);

    // One frame to the server at the port, for a program without an event loop: waits at most
    // timeoutMs for the connection, writes, and aborts the connection. Reports nothing.
    static void SendDirectMessage(quint16 port, quint32 messageType, const QByteArray& message,
                                  int timeoutMs);

    static constexpr int RetryIntervalMs = 2000;

public slots:
    void tryConnection();

signals:
    void messageReceived(quint32 messageType, QByteArray message);
    void connectionError();
    void connectionAccepted();

private slots:
    void dataReceived();
    void error(QAbstractSocket::SocketError error);
    void sltHostFound();
    void sltHostConnected();

private:
    QTcpSocket _socket;
    quint16 _port = 0;
    CommunicationFrameParser _parser;
};
