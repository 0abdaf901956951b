#include "AlertPoller.h"

#include "AppSetting.h"
#include "DeviceDaemon.h"

#include <HandOff.h>
#include <KovixMail/EmailSender.h>
#include <VuSCSIKovixCommand.h>

#include <QTimer>

using Kovix::VuSCSIKovixCommand;

// The sender may be null; polling and alertDetected then work as usual, and no mail leaves.
AlertPoller::AlertPoller(const DeviceDaemon& deviceDaemon, KovixMail::EmailSender* sender)
    : _deviceDaemon(deviceDaemon), _alertState(deviceDaemon._serializableDevice.alertState),
      _emailSender(sender)
{
    if (_emailSender != nullptr)
        connect(this, &AlertPoller::pushMail, _emailSender, &KovixMail::EmailSender::sendEmail);
}

AlertPoller::~AlertPoller()
{
    if (_emailSender != nullptr)
        disconnect(this, &AlertPoller::pushMail, _emailSender, &KovixMail::EmailSender::sendEmail);
    HandOff::quitAndWait(*this);
}

void AlertPoller::run()
{
    QTimer timer;
    connect(&timer, &QTimer::timeout, this, &AlertPoller::getAlertStatus, Qt::DirectConnection);
    if (_emailSender != nullptr) {
        connect(_emailSender, &KovixMail::EmailSender::sendResult, this, &AlertPoller::resultMail,
                Qt::UniqueConnection);
        connect(_emailSender, &KovixMail::EmailSender::mailResult, this, &AlertPoller::resultMailFor,
                Qt::UniqueConnection);
    }
    _firstPoll = true;
    _resendMail = false;
    // A mail still waiting keeps waiting for its result across a restart.
    _mailDeferred = false;
    _lastTempAlert = _lastFanAlert = _lastRaidAlert = _lastBuzzAlert = false;

    getAlertStatus();
    timer.start(_pollInterval);
    exec();
    HandOff::take(this); // from whoever asked it to quit
    timer.stop();
    // To whoever sees this thread ended: it restarts the poller or deletes it.
    HandOff::give(this);
}

// A result of 1 makes later polls send again, and only a 0 ends that; other values leave the
// decision as it was.
void AlertPoller::resultMail(int result)
{
    if (result == 1)
        _resendMail = true;
    else if (result == 0)
        _resendMail = false;
}

// Any result, good or bad, ends the waiting, provided it carries this drive's serial, which
// sendMail puts into the mail as deviceId.
void AlertPoller::resultMailFor(QString deviceId, int result)
{
    Q_UNUSED(result);
    if (deviceId == _deviceDaemon.recordView().serial)
        _mailWaiting = false;
}

void AlertPoller::getAlertStatus()
{
    const DeviceDaemon::RecordView record = _deviceDaemon.recordView();
    const Kovix::VuDeviceDiskObject* device = _deviceDaemon._device;

    unsigned int level = 0;
    bool buzzer = false, temperature = false, fan = false, raid = false;
    bool tempChanged = false, fanChanged = false, raidChanged = false, changed = false;
    int result;
    {
        VuSCSIKovixCommand command(device, VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
        result = command.do_ALERT_GET_STATUS_cmd(level, &buzzer, &temperature, &fan, &raid);
    }
    // A failed read keeps the remembered flags. Otherwise one failure would look like all alerts
    // clearing, and the next good read like all of them coming back.
    if (result != 0) {
        buzzer = temperature = fan = raid = false;
    } else if (buzzer != _lastBuzzAlert || temperature != _lastTempAlert || fan != _lastFanAlert ||
               raid != _lastRaidAlert) {
        // The three flags record what changed, for the choice of mail. A buzzer change alone sets
        // just "changed": it is published but asks for no mail.
        tempChanged = temperature != _lastTempAlert;
        fanChanged = fan != _lastFanAlert;
        raidChanged = raid != _lastRaidAlert;
        _lastBuzzAlert = buzzer;
        _lastTempAlert = temperature;
        _lastFanAlert = fan;
        _lastRaidAlert = raid;
        // One bit per alert: temperature and fan together give 4 + 1 = 5.
        _alertState.activeAlerts =
            quint8((buzzer ? 8 : 0) | (temperature ? 4 : 0) | (raid ? 2 : 0) | (fan ? 1 : 0));
        // Levels 0 to 2 are stored as they are; 3 and above become 0.
        _alertState.alertLevel = level < 3 ? quint8(level) : 0;
        changed = true;
    }

    bool pairoWorkaround = false;
    if (SerializableAlertState(record.supportedAlerts).isRAIDAlertSupported()) {
        // The flags are appended below on every poll, so without this the list would keep growing.
        _alertState.raidDiskFlags.clear();
        int value1 = 0, value2 = 0, value3 = 0;
        std::vector<bool> bits;
        VuSCSIKovixCommand::_RAID_Type type = 0;
        VuSCSIKovixCommand::_RAID_Status status = 0;
        unsigned int count = 0;
        std::vector<std::pair<unsigned int, VuSCSIKovixCommand::_HDD_Status>> members;
        int lunResult;
        {
            VuSCSIKovixCommand command(device, VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
            // Has to come before the request for LUN 0, which takes the second value read here as
            // an argument.
            command.do_GET_RAID_STATUS_GLOBAL(nullptr, &value1, &value2, &value3, &bits);
            _alertState.raidValue1 = quint8(value1);
            _alertState.raidValue2 = quint8(value2);
            _alertState.raidValue3 = quint8(value3);
            for (bool bit : bits)
                _alertState.raidDiskFlags.append(bit ? 1 : 0);
            lunResult = command.do_GET_RAID_STATUS_LUN(0, _alertState.raidValue2, &type, &status, nullptr,
                                                       nullptr, nullptr, nullptr, &count, &members);
        }
        // When the request fails, the last known RAID state stays in place and no member change is
        // reported.
        if (lunResult == 0) {
            const SerializableRAIDAlertState fresh =
                DeviceDaemon::RaidRecord(type, status, members, record.marketingModel, &pairoWorkaround);
            if (!_firstPoll && !_alertState.raidStates.isEmpty()) {
                const SerializableRAIDAlertState& old = _alertState.raidStates.first();
                // A different number of disks is already a change. The loop is then skipped, so
                // its index stays valid for both lists.
                bool membersChanged = old.disks.size() != fresh.disks.size();
                for (int i = 0; !membersChanged && i < fresh.disks.size(); ++i) {
                    const bool differs = old.disks[i].second != fresh.disks[i].second ||
                                         old.disks[i].first != (fresh.disks[i].first & 0xFF);
                    // The two-disk case reports arbitrary member pairs: only a change into it counts.
                    membersChanged = differs && (fresh.raidStatus != 0xFF || old.raidStatus != 0xFF);
                }
                // Catches what the plain RAID flag misses: a disk going from status 1 to 12 counts
                // as a RAID change even if that flag stays the same.
                if (membersChanged) {
                    raidChanged = true;
                    changed = true;
                }
            }
            _alertState.raidStates = {fresh};
        }
    }

    // Listeners get the state once after each start, even when nothing differs from the reset
    // flags.
    if (_firstPoll) {
        _firstPoll = false;
        emit alertDetected(SerializableAlertState(_alertState));
    }
    // Its own last mail has no result yet: at most one mail per drive waits in the sender.
    const bool waiting = _mailWaiting;
    // A deferred change gets past this line only when no mail is waiting. With one deferred, one
    // waiting and nothing new, the poll ends here.
    if (!changed && !_resendMail && !(_mailDeferred && !waiting))
        return;

    AppSetting* settings = AppSetting::instance();
    // The settings are kept per drive under its serial. A missing one reads as false, so mail is
    // sent only for alerts that were switched on.
    auto notify = [&](const char* suffix) {
        return settings->value(record.serial + QLatin1String(suffix), false).toBool();
    };
    auto changeWantsMail = [&] {
        return (tempChanged && notify("/Notif_Temp")) || (raidChanged && notify("/Notif_Raid")) ||
               (fanChanged && notify("/Notif_Fan"));
    };
    if (waiting) {
        // A change worth a mail goes with the first poll after that result, with the state
        // of then; a resend is decided again then.
        if (!_mailDeferred)
            _mailDeferred = changeWantsMail();
    } else if (_resendMail || _mailDeferred || changeWantsMail()) {
        // Cleared before the recipients are known, so a deferred change is dealt with once,
        // whether or not an address is set.
        _mailDeferred = false;
        QStringList recipients;
        for (const char* suffix : {"/Mail1", "/Mail2", "/Mail3", "/Mail4", "/Mail5"}) {
            const QString address = settings->value(record.serial + QLatin1String(suffix)).toString();
            if (!address.isEmpty())
                recipients << address;
        }
        // The type and status of the first RAID state go into the mail, so without a stored state
        // none is sent.
        if (!recipients.isEmpty() && !_alertState.raidStates.isEmpty()) {
            const SerializableRAIDAlertState& first = _alertState.raidStates.first();
            sendMail(recipients, record.marketingModel, record.serial, record.deviceName, temperature, fan,
                     first.raidType, first.raidStatus, pairoWorkaround);
        }
    }
    emit alertDetected(SerializableAlertState(_alertState));
}

// Builds the mail's parameters as JSON text piece by piece. deviceName goes into that text as
// product_name, while deviceModel is set as the product name of the mail itself.
void AlertPoller::sendMail(QStringList mail, QString deviceModel, QString serial, QString deviceName,
                           bool& tempState, bool& fanState, int RAID, int RAID_state,
                           bool b_PairoNewWorkAround)
{
    const QString separator = QStringLiteral(",");
    QString params = QStringLiteral("{ ") + QStringLiteral("\"hostname\" : \"Kovix Quorvel\"") + separator;
    params += QStringLiteral(" \"product_name\" : \"") + deviceName + QStringLiteral("\"") + separator;

    const QVector<QPair<quint32, quint8>> disks = _alertState.raidStates.isEmpty()
                                                      ? QVector<QPair<quint32, quint8>>()
                                                      : _alertState.raidStates.first().disks;
    // At most four disks are listed, so five give four entries. With status 0xFF and the
    // workaround flag it is two, whatever the list holds.
    const int count = qMin(4, RAID_state == 0xFF && b_PairoNewWorkAround ? 2 : int(disks.size()));
    for (int i = 0; i < count; ++i) {
        QString word;
        if (RAID_state == 0xFF) {
            word = QStringLiteral("Check hard drive LED for status");
        } else {
            // A status not listed here leaves the word empty, and the disk still gets its entry.
            switch (i < disks.size() ? disks[i].second : 0xFF) {
            case 0:
                word = QStringLiteral("Not used");
                break;
            case 1:
                word = QStringLiteral("OK");
                break;
            case 8:
                word = QStringLiteral("Synchronizing");
                break;
            case 12:
                word = QStringLiteral("Failed");
                break;
            default:
                break;
            }
        }
        params += QStringLiteral("\"disk%1\": \"").arg(i + 1) + word + QStringLiteral("\"") + separator;
    }
    // The fan entry depends on the drive supporting that alert; the temperature entry is written
    // in any case.
    if (_alertState.isFanAlertSupported())
        params += QStringLiteral("\"fan\" : \"") +
                  (fanState ? QStringLiteral("Failed") : QStringLiteral("OK")) + QStringLiteral("\"") +
                  separator;
    params += QStringLiteral("\"temperature\" : \"") +
              (tempState ? QStringLiteral("Overheating") : QStringLiteral("Normal")) + QStringLiteral("\"") +
              separator;

    // Each key text already includes the opening quote of its value, and the closing one follows
    // the status. Type 1 with status 0 gives "RAID1_state" : "Operational".
    QString raidKey;
    switch (RAID) {
    case 0:
        raidKey = QStringLiteral("\"RAID0_state\" : \"");
        break;
    case 1:
        raidKey = QStringLiteral("\"RAID1_state\" : \"");
        break;
    case 3:
        raidKey = QStringLiteral("\"JBOD_state\" : \"");
        break;
    case 5:
        raidKey = QStringLiteral("\"RAID5_state\" : \"");
        break;
    case 6:
        raidKey = QStringLiteral("\"RAID5S_state\" : \"");
        break;
    case 0x10:
        raidKey = QStringLiteral("\"RAID10_state\" : \"");
        break;
    default:
        break;
    }
    QString status;
    switch (RAID_state) {
    case 0:
        status = QStringLiteral("Operational");
        break;
    case 1:
        status = QStringLiteral("Building");
        break;
    case 0x80:
    case 0xFF:
        status = QStringLiteral("Degraded");
        break;
    case 0x81:
        status = QStringLiteral("Synchronizing");
        break;
    case 0xC0:
        status = QStringLiteral("Broken");
        break;
    default:
        break;
    }
    params += raidKey + status + QStringLiteral("\"") + separator;
    // Each entry ends with a comma, so the last one is cut off before the closing brace.
    if (params.endsWith(separator))
        params.chop(separator.size());
    params += QStringLiteral("}");

    KovixMail::EmailObject email;
    // Must be the serial: resultMailFor compares it to find out that the result belongs to this
    // drive.
    email.deviceId = serial;
    email.recipients = mail;
    email.setLanguage(AppSetting::instance()->value(QStringLiteral("LanguageFull")).toString());
    email.setHostName(QStringLiteral("Kovix Quorvel"));
    email.setProductName(deviceModel);
    email.setParams(params);
    email.setType(QStringLiteral("QRV.Alert"));
    // Without a sender no result comes back to wait for.
    if (_emailSender != nullptr)
        _mailWaiting = true;
    // Emitted after _mailWaiting is set. In the other order, a result that arrives at once would
    // be overwritten and the drive would wait for one that has already come.
    emit pushMail(email);
}
