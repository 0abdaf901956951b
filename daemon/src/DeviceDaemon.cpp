/*
 * Keeps the record of one drive in step with the hardware and the stored settings, and forwards
 * what its pollers report. The constructor retains the drive and reads the capabilities first,
 * because the later reads of identity, alerts and buttons depend on them. applyProperties() is a
 * separate step, called on a constructed object: it stores missing defaults, sends the LED and eco
 * settings to the drive and starts the pollers. Vendor commands go through runCommand(), where a
 * result of 0 means success. Poller reports arrive in alertDetected() and buttonEvent(), which
 * emit them again with the drive's serial.
 */
#include "DeviceDaemon.h"

#include "AlertPoller.h"
#include "AppSetting.h"
#include "DaemonLog.h"
#include "ShortcutPoller.h"

#include <VuDeviceDiskData.h>
#include <VuDeviceDiskObject.h>
#include <VuDisk.h>
#include <VuKovixDevice.h>
#include <VuSCSIKovixCommand.h>
#include <VuVolumePartitionObject.h>

#include <QMutexLocker>

namespace {

using Kovix::VuSCSIKovixCommand;

// One vendor command through a command object of its own, built for it and destroyed after.
template <typename Command> int runCommand(const Kovix::VuDeviceDiskObject* device, Command command)
{
    // The callable gets the command object by reference and its result is passed back unchanged;
    // outputs travel through the caller's captured variables, so those must be initialised before
    // the call.
    VuSCSIKovixCommand kovix(device, VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
    return command(kovix);
}

} // namespace

DeviceDaemon::DeviceDaemon(Kovix::VuDeviceDiskObject* device, ControllerDaemon* controller,
                           KovixMail::EmailSender* sender)
    : _device(device), _controller(controller), _emailSender(sender)
{
    _device->retain();
    // The order matters: the identity query tests a capability, and the refresh tests the alert
    // and button ones.
    setCapabilities();
    setSerialAndDeviceName();
    updateFromVuDevice();
    DaemonLog::debug(QStringLiteral("Finish initializing DeviceDaemon"), "DeviceDaemon::DeviceDaemon");
}

DeviceDaemon::~DeviceDaemon()
{
    // A poll in progress completes before its poller goes, and before the drive is let go.
    stopPoller(_shortcutPoller, &ShortcutPoller::buttonEvent, &DeviceDaemon::buttonEvent, true);
    stopPoller(_alertPoller, &AlertPoller::alertDetected, &DeviceDaemon::alertDetected, true);
    _device->release();
}

bool DeviceDaemon::setCapabilities()
{
    unsigned int capabilities = 0;
    const int result =
        runCommand(_device, [&](VuSCSIKovixCommand& c) { return c.do_GET_CAPABILITIES_cmd(capabilities); });
    // Only the low byte is kept, so 0x1FF would be stored as 0xFF. A failed command stores 0
    // instead of leaving the previous byte.
    _serializableDevice.capabilities = result == 0 ? quint8(capabilities & 0xFF) : 0;
    return _device != nullptr;
}

void DeviceDaemon::setSerialAndDeviceName()
{
    std::string discoverySerial;
    std::string marketingName;
    bool hardwareIdAsSerial;
    {
        // The values are copied out under the read guard, which ends with this block, before the
        // identity command is sent.
        Kovix::VuDeviceDiskObject::ReadGuard guard(_device);
        discoverySerial = _device->serial();
        marketingName = Kovix::VuKovixDevice::getMarketingNameDevice(_device);
        hardwareIdAsSerial = Kovix::VuKovixDevice::isUsingHardwareIDAsSerialDevice(_device);
    }
    // The discovery values are the fallback when the drive has no identify capability or the
    // command fails.
    std::string serial = discoverySerial;
    std::string deviceName = marketingName;
    if (_serializableDevice.isCapaIdentifySupported()) {
        std::string reportedSerial, reportedName;
        const int result = runCommand(_device, [&](VuSCSIKovixCommand& c) {
            return c.do_IDENTITY_GET_METADATA_cmd(nullptr, nullptr, &reportedSerial, nullptr, &reportedName,
                                                  nullptr);
        });
        if (result == 0) {
            serial = reportedSerial;
            deviceName = reportedName;
        }
        // The hardware-ID case overrides even a successful reply, but for the serial only: the
        // device name still comes from the drive. The serial also prefixes the settings keys, so
        // changing this choice would detach a drive from its stored settings.
        if (hardwareIdAsSerial)
            serial = discoverySerial;
    }
    QMutexLocker locker(&_recordLock);
    _serializableDevice.deviceName = QString::fromLatin1(deviceName.c_str());
    _serializableDevice.marketingName = QString::fromLatin1(marketingName.c_str());
    _serializableDevice.serial = QString::fromLatin1(serial.c_str());
}

void DeviceDaemon::updateFromVuDevice()
{
    std::string marketingModel, iconPath;
    Kovix::VuDeviceInterface bus;
    uint64_t total = 0, used = 0, free = 0;
    {
        Kovix::VuDeviceDiskObject::ReadGuard guard(_device);
        marketingModel = Kovix::VuKovixDevice::getMarketingModelDevice(_device);
        iconPath = Kovix::VuKovixDevice::getIconPath(_device);
        bus = _device->devInterface();
        _device->getInfosSize(total, used, free);
        // The cast is valid only for USB data, hence the bus test before it. On another bus
        // usbVersion keeps its value.
        if (bus == Kovix::VuDeviceInterfaceUSB && _device->data() != nullptr)
            _serializableDevice.usbVersion = QString::fromStdString(
                static_cast<const Kovix::VuDeviceDiskDataUSB*>(_device->data())->usbVersion);
    }
    {
        // marketingModel is part of RecordView, so it is written under the lock; the fields
        // assigned after this block are not in that view.
        QMutexLocker locker(&_recordLock);
        _serializableDevice.marketingModel = QString::fromLatin1(marketingModel.c_str());
    }
    _serializableDevice.connectionType = qint32(bus);
    _serializableDevice.iconPath = QString::fromLatin1(iconPath.c_str());
    _serializableDevice.totalSize = qint64(total);
    _serializableDevice.usedSize = qint64(used);
    _serializableDevice.freeSize = qint64(free);
    _serializableDevice.firmwareVersion.clear();
    // These run after marketingModel is stored, because fillAlert() hands it to RaidRecord() for
    // the model comparison.
    fillVolumes();
    fillAlert();
    fillButton();

    // The sizes of all the drive's disks are added up, so two disks of 500 give 1000 and a drive
    // without disks gives 0.
    qint64 capacity = 0;
    {
        Kovix::VuDeviceDiskObject::ReadGuard guard(_device);
        for (const Kovix::VuDisk* disk : _device->listDisks())
            capacity += qint64(disk->capacity());
    }
    _serializableDevice.capacity = capacity;
}

void DeviceDaemon::fillVolumes()
{
    DaemonLog::debug(QStringLiteral("DeviceDaemon::fillVolumes"), "DeviceDaemon::fillVolumes");
    // Cleared first, so that a refresh replaces the list instead of appending the same paths
    // again.
    _serializableDevice.volumes.clear();
    Kovix::VuDeviceDiskObject::ReadGuard guard(_device);
    for (Kovix::VuDisk* disk : _device->listDisks()) {
        for (const Kovix::VuVolumePartitionObject* partition : disk->constpartitionTable()->listPartitions())
            _serializableDevice.volumes.append(SerializableVolume(QString::fromStdString(partition->path())));
    }
}

SerializableRAIDAlertState
DeviceDaemon::RaidRecord(quint8 type, quint8 status,
                         const std::vector<std::pair<unsigned int, unsigned char>>& members,
                         const QString& marketingModel, bool* pairoWorkaround)
{
    // A type or status outside the lists below leaves the record's own default in place; the raw
    // value is not copied.
    SerializableRAIDAlertState record;
    switch (type) {
    case 0:
    case 1:
    case 3:
    case 5:
    case 6:
    case 0x10:
        record.raidType = type;
        break;
    default:
        break;
    }
    bool workaround = false;
    switch (status) {
    case 0:
    case 1:
    case 0x81:
    case 0xC0:
        record.raidStatus = status;
        break;
    case 0x80: {
        // Fewer than two members also counts as the two-disk case. For the named model, status
        // 0x80 with members (0,1) and (1,1) becomes 0xFF; with (0,1) and (1,2), or with three
        // members, it stays 0x80.
        const bool twoDiskCase =
            members.size() < 2 || (members.size() == 2 && members[0].second == 1 && members[1].second == 1);
        workaround = marketingModel == QLatin1String("Pairo TBT2 USB3") && twoDiskCase;
        record.raidStatus = workaround ? 0xFF : 0x80;
        break;
    }
    default:
        break;
    }
    // Members are copied whatever the type and status were, so a record with default values can
    // still list disks.
    for (const auto& member : members)
        record.disks.append(qMakePair(quint32(member.first), quint8(member.second & 0xFF)));
    if (pairoWorkaround != nullptr)
        *pairoWorkaround = workaround;
    return record;
}

void DeviceDaemon::fillAlert()
{
    DaemonLog::debug(QStringLiteral("DeviceDaemon::fillAlert"), "DeviceDaemon::fillAlert");
    if (!_serializableDevice.isCapaAlertSupported())
        return;
    SerializableAlertState& alert = _serializableDevice.alertState;

    // The flags are packed into one mask: temperature and RAID alone give 4 | 2 = 6. The lock is
    // needed because pollers read supportedAlerts through recordView(); on failure the previous
    // mask stays.
    bool temperature = false, fan = false, raid = false, buzzer = false, acknowledge = false;
    if (runCommand(_device, [&](VuSCSIKovixCommand& c) {
            return c.do_ALERT_GET_CAPABILITIES_cmd(&temperature, &fan, &raid, &buzzer, &acknowledge);
        }) == 0) {
        QMutexLocker locker(&_recordLock);
        alert.supportedAlerts = quint8((temperature ? 4 : 0) | (fan ? 1 : 0) | (raid ? 2 : 0) |
                                       (buzzer ? 8 : 0) | (acknowledge ? 16 : 0));
    }

    unsigned int level = 0;
    bool buzzerOn = false, temperatureOn = false, fanOn = false, raidOn = false;
    if (runCommand(_device, [&](VuSCSIKovixCommand& c) {
            return c.do_ALERT_GET_STATUS_cmd(level, &buzzerOn, &temperatureOn, &fanOn, &raidOn);
        }) == 0) {
        // Same bit positions as supportedAlerts, without the acknowledge bit, so the two masks can
        // be compared directly.
        alert.activeAlerts =
            quint8((buzzerOn ? 8 : 0) | (temperatureOn ? 4 : 0) | (fanOn ? 1 : 0) | (raidOn ? 2 : 0));
        // Levels 0, 1 and 2 are kept; anything higher is recorded as 0.
        alert.alertLevel = level < 3 ? quint8(level) : 0;
    }

    if (!alert.isRAIDAlertSupported())
        return;
    alert.raidDiskFlags.clear();
    // The zeros are what the record receives if the command writes nothing, since its result does
    // not decide whether the values are stored.
    int value1 = 0, value2 = 0, value3 = 0;
    std::vector<bool> bits;
    runCommand(_device, [&](VuSCSIKovixCommand& c) {
        return c.do_GET_RAID_STATUS_GLOBAL(nullptr, &value1, &value2, &value3, &bits);
    });
    alert.raidValue1 = quint8(value1);
    alert.raidValue2 = quint8(value2);
    alert.raidValue3 = quint8(value3);
    for (bool bit : bits)
        alert.raidDiskFlags.append(bit ? 1 : 0);

    // raidValue2 from the global query is an input of this one, so the two must stay in this
    // order. The list is emptied first and gets one record on success; after a failure it is
    // empty.
    alert.raidStates.clear();
    VuSCSIKovixCommand::_RAID_Type type = 0;
    VuSCSIKovixCommand::_RAID_Status status = 0;
    unsigned int count = 0;
    std::vector<std::pair<unsigned int, VuSCSIKovixCommand::_HDD_Status>> members;
    if (runCommand(_device, [&](VuSCSIKovixCommand& c) {
            return c.do_GET_RAID_STATUS_LUN(0, alert.raidValue2, &type, &status, nullptr, nullptr, nullptr,
                                            nullptr, &count, &members);
        }) == 0)
        alert.raidStates.append(RaidRecord(type, status, members, _serializableDevice.marketingModel));
}

void DeviceDaemon::fillButton()
{
    DaemonLog::debug(QStringLiteral("DeviceDaemon::fillButton"), "DeviceDaemon::fillButton");
    if (!_serializableDevice.isCapaButtonSupported()) {
        _serializableDevice.nbBtn = 0;
        return;
    }
    unsigned char count = 0;
    std::vector<std::pair<VuSCSIKovixCommand::_button_type, VuSCSIKovixCommand::_button_status>> buttons;
    // On failure both the count and the flags of the last successful read remain.
    if (runCommand(_device,
                   [&](VuSCSIKovixCommand& c) { return c.do_GET_BUTTON_STATUS_cmd(count, buttons); }) != 0)
        return;
    _serializableDevice.nbBtn = count;
    _serializableDevice.buttonFlags.clear();
    // A flag is true for button type 0 and false for another type: types 0 and 1 give true, false.
    for (const auto& button : buttons)
        _serializableDevice.buttonFlags.append(button.first == 0);
}

// The codes follow two scales: up to 10 minutes it is 12 per minute (2 gives 24, 10 gives 120),
// from 30 minutes it is 240 plus one per half hour (120 gives 240 + 4 = 244). Values not listed, 0
// included, get 60, which is 5 × 12 and so matches the default "/EcoTime" of 5.
quint8 DeviceDaemon::StandbyCode(int minutes)
{
    switch (minutes) {
    case 1:
        return 12;
    case 2:
        return 24;
    case 10:
        return 120;
    case 30:
        return 241;
    case 60:
        return 242;
    case 120:
        return 244;
    default:
        return 60;
    }
}

void DeviceDaemon::applyProperties()
{
    AppSetting* settings = AppSetting::instance();
    const SerializableDevice& record = _serializableDevice;
    const struct
    {
        bool capable;
        const char* suffix;
        QVariant value;
    } defaults[] = {
        {record.isCapaLedSupported(), "/LEDStatus", true},
        {record.isCapaEcoSupported(), "/EcoStatus", true},
        {record.isCapaEcoSupported(), "/EcoTime", 5},
        {record.isCapaAlertSupported(), "/AlertStatus", true},
        {record.isCapaAlertSupported(), "/Notif_Temp", true},
        {record.isCapaAlertSupported(), "/Notif_Raid", true},
        {record.isCapaAlertSupported(), "/Notif_Fan", true},
        {record.isCapaButtonSupported(), "/ButtonStatus", true},
        {record.isCapaButtonSupported(), "/Event_ButtonClicked/action", 4},
    };
    // Only absent keys are written, so a stored choice survives a restart. This comes before the
    // reads below, which then find a value on a drive seen for the first time. With serial "ABC1"
    // the first key is "ABC1/LEDStatus".
    for (const auto& entry : defaults) {
        if (entry.capable && !settings->contains(key(entry.suffix)))
            settings->setValue(key(entry.suffix), entry.value);
    }

    if (record.isCapaLedSupported()) {
        bool red = false, blue = false;
        const bool read = runCommand(_device, [&](VuSCSIKovixCommand& c) {
                              return c.do_GET_LED_STATUS_cmd(&red, &blue);
                          }) == 0;
        _serializableDevice.redFrontLed = read && red ? 1 : 0;
        _serializableDevice.blueFrontLed = read && blue ? 1 : 0;
        if (settings->contains(key("/LEDStatus"))) {
            const bool on = settings->value(key("/LEDStatus")).toBool();
            // The record changes only when the drive accepted the command; otherwise it keeps the
            // state just read.
            if (runCommand(_device, [on](VuSCSIKovixCommand& c) { return c.do_SET_LED_STATUS_cmd(on); }) == 0)
                _serializableDevice.blueFrontLed = on ? 1 : 0;
        }
    }

    if (record.isCapaEcoSupported()) {
        const bool enable = settings->value(key("/EcoStatus"), true).toBool();
        const quint8 standby = StandbyCode(settings->value(key("/EcoTime"), 0).toInt());
        runCommand(_device, [&](VuSCSIKovixCommand& c) {
            return c.do_SET_ECO_STATUS_cmd(false, false, enable, standby, 0);
        });
    }

    const char* context = "DeviceDaemon::applyProperties()";
    // An absent key starts nothing. A stored false merely skips the start: it does not stop a
    // poller that is already running.
    if (settings->contains(key("/ButtonStatus")) && settings->value(key("/ButtonStatus")).toBool()) {
        DaemonLog::debug(QStringLiteral("Start Daemon Button Poller"), context);
        startButtonPoller();
    }
    if (settings->contains(key("/AlertStatus")) && settings->value(key("/AlertStatus")).toBool()) {
        DaemonLog::debug(QStringLiteral("Start Daemon Alert Poller"), context);
        startAlertPoller(_emailSender);
    }
}

void DeviceDaemon::startButtonPoller()
{
    startPoller(_shortcutPoller, &ShortcutPoller::buttonEvent, &DeviceDaemon::buttonEvent,
                [this] { return new ShortcutPoller(*this); });
}

// The poller object is kept for the next start. The call does not wait, so a poll in progress may
// still be finishing when it returns.
void DeviceDaemon::stopButtonPoller()
{
    stopPoller(_shortcutPoller, &ShortcutPoller::buttonEvent, &DeviceDaemon::buttonEvent, false);
}

// The sender is used only when the poller is created; a later start reuses that poller with the
// sender it was given first.
void DeviceDaemon::startAlertPoller(KovixMail::EmailSender* sender)
{
    startPoller(_alertPoller, &AlertPoller::alertDetected, &DeviceDaemon::alertDetected,
                [this, sender] { return new AlertPoller(*this, sender); });
}

void DeviceDaemon::stopAlertPoller()
{
    stopPoller(_alertPoller, &AlertPoller::alertDetected, &DeviceDaemon::alertDetected, false);
}

void DeviceDaemon::setDeviceName(const QString& name)
{
    QMutexLocker locker(&_recordLock);
    _serializableDevice.deviceName = name;
}

DeviceDaemon::RecordView DeviceDaemon::recordView() const
{
    // The copies are made under one lock, so a poller thread gets values that belong together and
    // can use them without holding it.
    QMutexLocker locker(&_recordLock);
    return {_serializableDevice.serial, _serializableDevice.deviceName, _serializableDevice.marketingModel,
            _serializableDevice.alertState.supportedAlerts};
}

void DeviceDaemon::alertDetected(SerializableAlertState myAlert)
{
    // The supported mask is owned by fillAlert(), so the record's value replaces whatever the
    // poller's report carries.
    myAlert.supportedAlerts = _serializableDevice.alertState.supportedAlerts;
    {
        QMutexLocker locker(&_recordLock);
        _serializableDevice.alertState = myAlert;
    }
    // Emitted after the lock is released: the mutex is not recursive, and a directly connected
    // slot that calls recordView() would otherwise deadlock.
    emit signalertDetected(_serializableDevice.serial, myAlert);
}

void DeviceDaemon::buttonEvent(quint8 type)
{
    emit signbuttonEvent(_serializableDevice.serial, type);
}
