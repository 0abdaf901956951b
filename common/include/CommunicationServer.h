// The daemon's end of the local link: a TCP server on 127.0.0.1 whose clients are known by
// their socket descriptors.
#pragma once

#include "CommunicationFrame.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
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
    // it to the system at once, or, when written while a received frame is dispatched, as soon
    // as its handler returns. False when the descriptor list or the client list is empty, true
    // otherwise.
    bool sendMessage(quint32 messageType, const QByteArray& message, const QList<int>& descriptors);

    // The memory kept for the unfinished frames of all connections, as the limit counts it.
    qint64 keptBytes() const { return _heldTotal; }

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
        qint64 counted = 0; // the parser's kept bytes as _heldTotal counts them
    };

    // Counts the memory the connection keeps now; while all connections together keep more
    // than the limit, closes the one that keeps the most.
    void holdWithinLimit(Connection& connection);
    // Hands the frames written during a dispatch to the system.
    void flushReplies();

    QTcpServer _server;
    QList<QTcpSocket*> _clients; // in order of acceptance; children of _server
    QHash<QTcpSocket*, Connection> _connections;
    qint64 _heldTotal = 0;                  // memory kept for unfinished frames, all connections together
    int _dispatching = 0;                   // frames being dispatched, nested
    QList<QPointer<QTcpSocket>> _unflushed; // written to while dispatching
};
