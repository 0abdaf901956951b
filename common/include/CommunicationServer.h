// The daemon's end of the local link: a TCP server on 127.0.0.1 whose clients are known by
// their socket descriptors.
#pragma once

#include "CommunicationFrame.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QTcpServer>

class QTcpSocket;

class CommunicationServer : public QObject
{
    Q_OBJECT

public:
    CommunicationServer();
    ~CommunicationServer() override;

    // Listens on 127.0.0.1 at a port the system chooses; the caller retries when it fails.
    bool init();
    bool isInitialized() const;
    quint16 port() const;

    // Writes the frame to every client whose descriptor is listed, once per listing, and hands
    // it to the system at once. False when the descriptor list or the client list is empty,
    // true otherwise.
    bool sendMessage(quint32 messageType, const QByteArray& message, const QList<int>& descriptors);

signals:
    void messageReceived(quint32 messageType, QByteArray message, int descriptor);
    void addDescriptor(int descriptor);
    void removeDescriptor(int descriptor);

private slots:
    void addClientConnection();
    void removeClientConnection();
    void dataReceived();

private:
    struct Connection
    {
        // The descriptor announced at acceptance: a closing socket may no longer report it.
        int descriptor = -1;
        CommunicationFrameParser parser;
        qint64 counted = 0; // of the parser's bytes, those in _heldTotal
    };

    // Counts what the connection holds now, and closes it when all connections together
    // would hold more than the limit.
    void holdWithinLimit(QTcpSocket* socket, Connection& connection);

    QTcpServer _server;
    QList<QTcpSocket*> _clients; // in order of acceptance; children of _server
    QHash<QTcpSocket*, Connection> _connections;
    qint64 _heldTotal = 0; // bytes of unfinished frames, all connections together
};
