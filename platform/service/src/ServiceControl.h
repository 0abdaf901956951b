// The running instance's end of the control socket.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

class QLocalSocket;
class QtServiceBase;

class ServiceControlServer : public QObject
{
    Q_OBJECT

public:
    explicit ServiceControlServer(QtServiceBase* service);
    ~ServiceControlServer() override;

    enum ListenResult
    {
        Listening,
        AlreadyServed, // another instance holds the socket: it is left alone
        Failed
    };

    // Takes the service's instance lock beside the socket, then listens at the path, replacing
    // the socket file a dead instance left and making its folder when missing. The lock is held
    // while this object lives, so that two copies started at once never both take the socket.
    // Failed comes with the reason.
    ListenResult listen(const QString& path, QString* reason);

private slots:
    void acceptConnection();
    void readRequest();

private:
    QtServiceBase* _service;
    QLocalServer _server;
    QString _path;
    int _lockFd = -1;
};

// Turns SIGTERM and SIGINT into a call on the event loop's thread, so a foreground service
// stops cleanly when it is killed or interrupted.
class ServiceSignalWatcher : public QObject
{
    Q_OBJECT

public:
    explicit ServiceSignalWatcher(QtServiceBase* service);
    ~ServiceSignalWatcher() override;

private slots:
    void signalArrived();

private:
    QtServiceBase* _service;
    int _pipe[2] = {-1, -1};
};
