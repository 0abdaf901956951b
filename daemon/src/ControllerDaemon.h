// The daemon's centre: owns discovery, the local link's server, the update glue, the alert-mail
// sender and one DeviceDaemon per accepted drive; turns drive notifications into managers and
// link messages and answers every message of the link. Lives on the main (Qt) thread; its
// discovery callbacks run on the framework main loop and only post events to it.
#pragma once

#include "CommunicationServer.h"
#include "SerializableAlertState.h"

#include <KovixMail/EmailSender.h>
#include <QRVUpdater.h>
#include <VuDiscoveryClient.h>

#include <QByteArray>
#include <QEvent>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

namespace Kovix {
class VuDeviceDiskObject;
class VuDeviceDiskProvider;
class VuDiscoveryManager;
class VuVolumePartitionProvider;
} // namespace Kovix

class DeviceDaemon;
class SerializableDevice;

// A drive notification on its way to the main thread. The poster retains the drive; the
// controller releases it once handled. An event that is never handled (still queued when the
// controller goes) releases it itself.
class DeviceDiskEvent : public QEvent
{
public:
    DeviceDiskEvent(QEvent::Type type, const Kovix::VuDeviceDiskObject* disk) : QEvent(type), _disk(disk) {}
    ~DeviceDiskEvent() override;

    const Kovix::VuDeviceDiskObject* _disk;
};

class ControllerDaemon : public QObject, public Kovix::VuDeviceDiskClient
{
    Q_OBJECT

public:
    ControllerDaemon();
    ~ControllerDaemon() override;

    bool loadKovixDevicesFromFile(const QString& path);
    bool initialiseMailSender();

    // The acceptance test: the model speaks the vendor command set, the drive has a disk and
    // it answers GET_CAPABILITIES.
    static bool vufilterFunction(const Kovix::VuDeviceDiskObject* device);
    // Starts the graphical application; safe from any thread.
    static void launchQRV();

    // On the framework main loop: retain, post to the main thread.
    void deviceDiskAppeared(const Kovix::VuDeviceDiskObject* device) override;
    void deviceDiskDisappeared(const Kovix::VuDeviceDiskObject* device) override;
    void deviceDiskUpdated(const Kovix::VuDeviceDiskObject* device) override;

    void findDeviceWithSerial(QString& serial, Kovix::VuDeviceDiskObject** drive, DeviceDaemon** manager);
    void findDevice(SerializableDevice& device, Kovix::VuDeviceDiskObject** drive, DeviceDaemon** manager);

    bool event(QEvent* e) override;

    const QList<DeviceDaemon*>& devices() const { return _devices; }
    const QList<int>& clients() const { return _clients; }
    QString dataVersion() const { return _dataVersion; }
    quint16 port() const { return _server.port(); }

signals:
    void signAddDevice(DeviceDaemon* device);
    void signUpdateDevice(DeviceDaemon* device);
    void signRemoveDevice(DeviceDaemon* device);
    void launchServer();
    void clientConnectionSuccess();

public slots:
    void startServer();
    void messageReceived(quint32 messageType, QByteArray message, int descriptor);
    void addDescriptor(int descriptor);
    void removeDescriptor(int descriptor);
    void addDevice(DeviceDaemon* device);
    void updateDevice(DeviceDaemon* device);
    void removeDevice(DeviceDaemon* device);
    void pushAlertMessage(QString serial, SerializableAlertState alert);
    void pushButtonMessage(QString serial, quint8 status);
    void pushDataVersion(QString version);
    void logMessage(QString text);
    void sendLastButtonMessage();

private slots:
    void endCheckLastVersion(int result, QString version);
    void endQRVDownload(int result, QString text);
    void progressQRVDownload(qint64 done, qint64 total, int stage);

private:
    DeviceDaemon* findManaged(const Kovix::VuDeviceDiskObject* device) const;
    void createManager(const Kovix::VuDeviceDiskObject* device, bool added);
    void dropManager(DeviceDaemon* manager);
    void sendDevice(DeviceDaemon* device, quint32 messageType, const char* context);
    bool broadcast(quint32 messageType, const QByteArray& payload);
    void postDriveEvent(int type, const Kovix::VuDeviceDiskObject* device);

    Kovix::VuDiscoveryManager* _diskManager = nullptr;
    Kovix::VuDeviceDiskProvider* _diskProvider = nullptr;
    Kovix::VuDiscoveryManager* _volumeManager = nullptr;
    Kovix::VuVolumePartitionProvider* _volumeProvider = nullptr;
    QList<DeviceDaemon*> _devices;
    CommunicationServer _server;
    QList<int> _clients;
    int _eventAddDevice = 0;
    int _eventUpdateDevice = 0;
    int _eventRemoveDevice = 0;
    QString _dataVersion;
    QRVUpdater _updater;
    KovixMail::EmailSender _emailSender;
    QByteArray _lastButtonMessage;
    QMutex _buttonMutex;
    bool _downloadConnected = false;
};
