// Watches one managed drive for alerts: a poll at start, then every 30 s, on its own thread.
// Reports the new alert state to its DeviceDaemon and hands alert e-mails to the mail sender
// as the drive's notification settings ask; a mail the sender reports failed is sent again at
// the next poll. While its own last mail has no result yet, a poller queues none: the mail
// it would send goes with the first poll after that result, with the drive's state then.
#pragma once

#include "SerializableAlertState.h"

#include <KovixMail/EmailObject.h>

#include <QStringList>
#include <QThread>

#include <atomic>

class DeviceDaemon;
namespace KovixMail {
class EmailSender;
}

class AlertPoller : public QThread
{
    Q_OBJECT

public:
    AlertPoller(const DeviceDaemon& deviceDaemon, KovixMail::EmailSender* sender);
    ~AlertPoller() override;

    // Milliseconds between two polls.
    int _pollInterval = 30000;

signals:
    void pushMail(KovixMail::EmailObject mail);
    void alertDetected(SerializableAlertState myAlert);

public slots:
    void resultMail(int result);
    // The result of the mail of one drive: this poller's own when the identifier is its serial.
    void resultMailFor(QString deviceId, int result);

private slots:
    void getAlertStatus();

protected:
    void run() override;

private:
    void sendMail(QStringList mail, QString deviceModel, QString serial, QString deviceName, bool& tempState,
                  bool& fanState, int RAID, int RAID_state, bool b_PairoNewWorkAround = false);

    const DeviceDaemon& _deviceDaemon;
    bool _lastTempAlert = false;
    bool _lastFanAlert = false;
    bool _lastRaidAlert = false;
    bool _lastBuzzAlert = false;
    bool _firstPoll = true;
    SerializableAlertState _alertState;
    KovixMail::EmailSender* _emailSender;
    std::atomic<bool> _resendMail{false};
    // A mail of this poller is in the sender's queue; written on the main thread too.
    std::atomic<bool> _mailWaiting{false};
    // A poll wanted a mail while one was waiting.
    bool _mailDeferred = false;
};
