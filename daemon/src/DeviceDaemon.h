// The daemon's object for one accepted drive: its record for the graphical application, the
// stored settings applied to it and its alert and button pollers. Lives on the main thread;
// the pollers read the drive and a few record fields from their own threads.
#pragma once

#include "SerializableAlertState.h"
#include "SerializableDevice.h"

#include <HandOff.h>

#include <QMutex>
#include <QObject>
#include <QString>

namespace Kovix {
class VuDeviceDiskObject;
}
namespace KovixMail {
class EmailSender;
}

class AlertPoller;
class ControllerDaemon;
class ShortcutPoller;

class DeviceDaemon : public QObject
{
    Q_OBJECT

public:
    // What the pollers read of the record, taken together under its lock.
    struct RecordView
    {
        QString serial;
        QString deviceName;
        QString marketingModel;
        quint8 supportedAlerts = 0;
    };

    DeviceDaemon(Kovix::VuDeviceDiskObject* device, ControllerDaemon* controller,
                 KovixMail::EmailSender* sender);
    ~DeviceDaemon() override;

    bool setCapabilities();
    void setSerialAndDeviceName();
    void updateFromVuDevice();
    void fillVolumes();
    void fillAlert();
    void fillButton();
    void applyProperties();

    void startButtonPoller();
    void stopButtonPoller();
    void startAlertPoller(KovixMail::EmailSender* sender);
    void stopAlertPoller();

    // Record fields the pollers read are changed only through the lock (main thread).
    void setDeviceName(const QString& name);
    RecordView recordView() const;

    // The RAID record of a LUN reply; `pairoWorkaround` tells whether the two-disk case of the
    // "Pairo TBT2 USB3" turned a degraded status into 0xFF.
    static SerializableRAIDAlertState
    RaidRecord(quint8 type, quint8 status, const std::vector<std::pair<unsigned int, unsigned char>>& members,
               const QString& marketingModel, bool* pairoWorkaround = nullptr);
    // The standby code of the stored "/EcoTime" minutes.
    static quint8 StandbyCode(int minutes);

    Kovix::VuDeviceDiskObject* _device;
    SerializableDevice _serializableDevice;
    AlertPoller* _alertPoller = nullptr;
    ShortcutPoller* _shortcutPoller = nullptr;
    ControllerDaemon* _controller;
    KovixMail::EmailSender* _emailSender;

signals:
    void signalertDetected(QString serial, SerializableAlertState alert);
    void signbuttonEvent(QString serial, quint8 type);

public slots:
    void alertDetected(SerializableAlertState myAlert);
    void buttonEvent(quint8 type);

private:
    // Creates the poller on first use, connects its report to the slot and starts its thread;
    // nothing when it runs already.
    template <typename Poller, typename Signal, typename Slot, typename Make>
    void startPoller(Poller*& poller, Signal signal, Slot slot, Make make)
    {
        if (poller != nullptr && poller->isRunning())
            return;
        if (poller == nullptr)
            poller = make();
        else
            HandOff::take(poller); // its last run has ended
        connect(poller, signal, this, slot);
        poller->start();
    }

    // Disconnects the poller's report and asks its thread to quit; when `destroy`, waits for
    // the thread and deletes the poller.
    template <typename Poller, typename Signal, typename Slot>
    void stopPoller(Poller*& poller, Signal signal, Slot slot, bool destroy)
    {
        if (poller == nullptr)
            return;
        disconnect(poller, signal, this, slot);
        if (poller->isRunning()) {
            HandOff::give(poller); // to the thread's last steps
            poller->quit();
        }
        if (destroy) {
            poller->wait();
            delete poller;
            poller = nullptr;
        }
    }

    QString key(const char* suffix) const { return _serializableDevice.serial + QLatin1String(suffix); }

    mutable QMutex _recordLock;
};
