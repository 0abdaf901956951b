// The local link's dispatcher and the broadcasts of drive, alert, button and update events.
#include "AppSetting.h"
#include "CommunicationMessageType.h"
#include "ControllerDaemon.h"
#include "DaemonLog.h"
#include "DeviceDaemon.h"
#include "PayloadStream.h"

#include <VuSCSIKovixCommand.h>

#include <QMutexLocker>

namespace {

// Runs one vendor command on a managed drive with a command object of its own.
template <typename Command> int onDrive(Kovix::VuDeviceDiskObject* drive, Command command)
{
    // The command object lives for this one call. The drive must not be null, so callers test the
    // manager first; the callers that use the result take 0 as success.
    Kovix::VuSCSIKovixCommand kovix(drive, Kovix::VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
    return command(kovix);
}

} // namespace

// Sets both outputs or leaves both null, so callers need to test only one. It compares with the
// serial in the record sent to clients, the one they send back.
void ControllerDaemon::findDeviceWithSerial(QString& serial, Kovix::VuDeviceDiskObject** drive,
                                            DeviceDaemon** manager)
{
    *drive = nullptr;
    *manager = nullptr;
    // An empty serial selects no drive, even if a managed record has an empty serial too.
    if (serial.isEmpty())
        return;
    for (DeviceDaemon* candidate : _devices) {
        if (candidate->_serializableDevice.serial == serial) {
            *manager = candidate;
            *drive = candidate->_device;
            return;
        }
    }
}

void ControllerDaemon::findDevice(SerializableDevice& device, Kovix::VuDeviceDiskObject** drive,
                                  DeviceDaemon** manager)
{
    findDeviceWithSerial(device.serial, drive, manager);
}

// Decodes one message by type and acts on it. Direct replies go to the sender alone, while results
// that concern everyone are broadcast. Fields have to be read in the order the client wrote them,
// and an unknown type is answered with CMT_UNKNOWN and no payload.
void ControllerDaemon::messageReceived(quint32 messageType, QByteArray message, int descriptor)
{
    QByteArray reply;
    const QList<int> sender = {descriptor};
    PayloadReader in(message);
    PayloadWriter out(reply);
    AppSetting* settings = AppSetting::instance();

    QString serial;
    Kovix::VuDeviceDiskObject* drive = nullptr;
    DeviceDaemon* manager = nullptr;
    // The serial is the first field of each message about a drive, so this has to run before the
    // other fields are read. With an unknown serial, drive and manager stay null.
    auto readDrive = [&] {
        in >> serial;
        findDeviceWithSerial(serial, &drive, &manager);
    };

    switch (messageType) {
    case CMT_DATA_VERSION:
        pushDataVersion(_dataVersion);
        break;
    case CMT_GET_DEVICES:
        // Walks a copy, so a change to _devices during a send cannot disturb the loop. There is
        // one message per drive and no end marker; without drives nothing is sent.
        for (DeviceDaemon* device : QList<DeviceDaemon*>(_devices))
            addDevice(device);
        break;
    case CMT_SET_LED: {
        bool on = false;
        readDrive();
        in >> on;
        // The record follows the drive only when the command succeeded, so a refused change does
        // not show up in later announcements.
        if (manager != nullptr &&
            onDrive(drive, [on](Kovix::VuSCSIKovixCommand& c) { return c.do_SET_LED_STATUS_cmd(on); }) == 0)
            manager->_serializableDevice.blueFrontLed = on;
        out << serial << on;
        _server.sendMessage(CMT_SET_LED, reply, sender);
        break;
    }
    case CMT_SET_DEVICE_NAME: {
        QString name;
        readDrive();
        in >> name;
        const std::string ascii = name.toLatin1().toStdString();
        // Without a manager the && stops before the command, so ok is false and the null drive is
        // never used.
        const bool ok = manager != nullptr && onDrive(drive, [&ascii](Kovix::VuSCSIKovixCommand& c) {
                                                  return c.do_IDENTITY_SET_DEVICE_NAME_cmd(ascii);
                                              }) == 0;
        if (ok)
            manager->setDeviceName(name);
        out << serial << ok << name;
        _server.sendMessage(CMT_SET_DEVICE_NAME, reply, sender);
        break;
    }
    case CMT_START_BUTTON_POLLING:
    case CMT_STOP_BUTTON_POLLING:
        readDrive();
        if (manager != nullptr) {
            if (messageType == CMT_START_BUTTON_POLLING)
                manager->startButtonPoller();
            else
                manager->stopButtonPoller();
        }
        break;
    case CMT_START_ALERT_POLLING:
        readDrive();
        if (manager != nullptr) {
            // createManager has already made this connection. Without UniqueConnection a start
            // request would add a second one, and each alert would be broadcast twice.
            connect(manager, &DeviceDaemon::signalertDetected, this, &ControllerDaemon::pushAlertMessage,
                    Qt::UniqueConnection);
            manager->startAlertPoller(&_emailSender);
        }
        break;
    case CMT_STOP_ALERT_POLLING:
        readDrive();
        if (manager != nullptr) {
            // Disconnected first, so alerts raised while the poller is stopping are not passed on.
            // A later start request connects again.
            disconnect(manager, &DeviceDaemon::signalertDetected, this, &ControllerDaemon::pushAlertMessage);
            manager->stopAlertPoller();
        }
        break;
    case CMT_ECO_STANDBY_NOW:
        readDrive();
        // This request gets no reply, and the command's result is dropped.
        if (manager != nullptr)
            onDrive(drive, [](Kovix::VuSCSIKovixCommand& c) {
                return c.do_SET_ECO_STATUS_cmd(true, false, false, 0, 0);
            });
        break;
    case CMT_SET_ECO_STATUS: {
        qint32 standby = 0;
        bool enable = false;
        readDrive();
        in >> standby >> enable;
        const bool ok =
            manager != nullptr &&
            onDrive(drive, [standby, enable](Kovix::VuSCSIKovixCommand& c) {
                return c.do_SET_ECO_STATUS_cmd(false, false, enable,
                                               Kovix::VuSCSIKovixCommand::_standbyEcoValue(standby), 0);
            }) == 0;
        out << serial << ok;
        _server.sendMessage(CMT_SET_ECO_STATUS, reply, sender);
        break;
    }
    case CMT_GET_LOGIN_ITEM:
        // The false applies only if the key is missing; the constructor stores true on a first
        // run, so a fresh installation answers true.
        out << settings->value(QStringLiteral("Enable_Login_Item"), false).toBool();
        _server.sendMessage(CMT_GET_LOGIN_ITEM, reply, sender);
        break;
    case CMT_ADD_LOGIN_ITEM:
    case CMT_REMOVE_LOGIN_ITEM: {
        const bool add = messageType == CMT_ADD_LOGIN_ITEM;
        // Both values are written: the constructor derives RunAtLoad from Enable_Login_Item at the
        // next start, so changing the agent alone would be undone then.
        settings->setValue(QStringLiteral("Enable_Login_Item"), add);
        settings->setValueAgent(QStringLiteral("RunAtLoad"), add);
        DaemonLog::info(add ? QStringLiteral("CMT_ADD_LOGIN_ITEM") : QStringLiteral("CMT_REMOVE_LOGIN_ITEM"),
                        "ControllerDaemon::messageReceived");
        break;
    }
    case CMT_ENABLE_LOGS:
        DaemonLog::applyStoredSettings();
        break;
    case CMT_DISABLE_LOGS:
        // Changes the running logger only; the stored Enable_Logs value is not written here.
        if (Kovix::VuLogger* logger = DaemonLog::logger())
            logger->setType(Kovix::VuLoggerType(0), std::string());
        break;
    case CMT_CHECK_QRV_VERSION:
        // The answer arrives through endCheckLastVersion, which broadcasts it to all clients and
        // not just to the one that asked.
        _updater.getLatestVersionInfos();
        break;
    case CMT_GET_CHANGELOG: {
        QString version, title, description, changelog;
        // If the change log cannot be had, no reply is sent, so a client must not wait for one
        // without a limit.
        if (_updater.getChangeLog(version, title, description, changelog)) {
            out << version << title << description << changelog;
            _server.sendMessage(CMT_GET_CHANGELOG, reply, sender);
        }
        break;
    }
    case CMT_UNLOCK_UPDATE:
        _updater.unlockUpdate();
        break;
    case CMT_DOWNLOAD_QRV_UPDATE:
        // The connections are made once and kept. Repeating them for each download request would
        // multiply every progress message.
        if (!_downloadConnected) {
            connect(&_updater, &QRVUpdater::endOfDownload, this, &ControllerDaemon::endQRVDownload);
            connect(&_updater, &QRVUpdater::downloadProgress, this, &ControllerDaemon::progressQRVDownload);
            _downloadConnected = true;
        }
        _updater.startDownloadLatestVersion();
        break;
    case CMT_END_QRV_UPDATE: {
        const QString path = _updater._downloadedPath;
        _updater.unlockUpdate();
        DaemonLog::info(QStringLiteral("Running installer from \"%1\".").arg(DaemonLog::outside(path)),
                        "ControllerDaemon::messageReceived : CMT_END_QRV_UPDATE");
        break;
    }
    case CMT_LOG_MESSAGE: {
        QString source, text;
        in >> source >> text;
        DaemonLog::info(DaemonLog::outside(text), DaemonLog::outside(source));
        break;
    }
    case CMT_ACTIVATE_GUI:
        broadcast(CMT_ACTIVATE_GUI, QByteArray());
        break;
    case CMT_GET_LAST_BUTTON:
        sendLastButtonMessage();
        break;
    default:
        _server.sendMessage(CMT_UNKNOWN, QByteArray(), sender);
        break;
    }
}

void ControllerDaemon::pushDataVersion(QString version)
{
    QByteArray payload;
    PayloadWriter out(payload);
    out << version;
    broadcast(CMT_DATA_VERSION, payload);
}

void ControllerDaemon::pushAlertMessage(QString serial, SerializableAlertState alert)
{
    QByteArray payload;
    PayloadWriter out(payload);
    out << serial << alert;
    broadcast(CMT_ALERT, payload);
}

void ControllerDaemon::pushButtonMessage(QString serial, quint8 status)
{
    // Held during the broadcast too, so the kept press cannot change between sending and clearing.
    // The mutex is not recursive: nothing called from here may enter sendLastButtonMessage.
    QMutexLocker locker(&_buttonMutex);
    // Only the newest press is kept, so an unheard one is lost when the next arrives.
    _lastButtonMessage.clear();
    PayloadWriter out(_lastButtonMessage);
    out << serial << status;
    // Kept for message 31 when nobody heard it.
    if (broadcast(CMT_BUTTON_EVENT, _lastButtonMessage))
        _lastButtonMessage.clear();
}

void ControllerDaemon::sendLastButtonMessage()
{
    QMutexLocker locker(&_buttonMutex);
    // When no press is kept this sends an empty payload, which tells the client that there is
    // none.
    const bool sent = broadcast(CMT_BUTTON_EVENT, _lastButtonMessage);
    DaemonLog::info(sent ? QStringLiteral("Send push button with succes")
                         : QStringLiteral("Send push button without succes"),
                    "ControllerDaemon::sendLastButtonMessage");
    // Cleared whether or not it was sent, so a kept press is offered again only once.
    _lastButtonMessage.clear();
}

void ControllerDaemon::endCheckLastVersion(int result, QString version)
{
    QByteArray payload;
    PayloadWriter out(payload);
    // An empty version, not a null one, when there is none to name.
    const QString empty = QStringLiteral("");
    // Result 0 gives no error and an empty version, 1 gives no error and the version found, and
    // any other value gives an error and an empty version. So 1 with "2.3" is sent as false,
    // "2.3".
    if (result == 0)
        out << false << empty;
    else if (result == 1)
        out << false << version;
    else
        out << true << empty;
    broadcast(CMT_CHECK_QRV_VERSION, payload);
}

void ControllerDaemon::progressQRVDownload(qint64 done, qint64 total, int stage)
{
    QByteArray payload;
    PayloadWriter out(payload);
    // Clients tell the two stages apart by the last number, 0 or 1, since the text is translated.
    // Any other stage sends nothing.
    if (stage == 0)
        out << done << total << tr("Downloading...") << qint32(0);
    else if (stage == 1)
        out << done << total << tr("Extracting...") << qint32(1);
    else
        return;
    broadcast(CMT_DOWNLOAD_QRV_UPDATE, payload);
}

void ControllerDaemon::endQRVDownload(int result, QString text)
{
    QByteArray payload;
    PayloadWriter out(payload);
    // Result 2 is the successful end and carries the updater's text. Any other result uses the
    // same four fields as a progress message, with both sizes 0 and the result in the place of the
    // stage.
    if (result == 2) {
        out << text;
        broadcast(CMT_END_QRV_UPDATE, payload);
        return;
    }
    out << qint64(0) << qint64(0) << tr("Error downloading data") << qint32(result);
    broadcast(CMT_DOWNLOAD_QRV_UPDATE, payload);
}
