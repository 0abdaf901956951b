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

    // Listens at the path, replacing a stale socket file and making its folder when missing;
    // false, with the reason, when it cannot.
    bool listen(const QString& path, QString* reason);

private slots:
    void acceptConnection();
    void readRequest();

private:
    QtServiceBase* _service;
    QLocalServer _server;
    QString _path;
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
