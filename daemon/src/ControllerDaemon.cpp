#include "ControllerDaemon.h"

#include "AppSetting.h"
#include "CommunicationMessageType.h"
#include "CommunicationPortFile.h"
#include "DaemonLog.h"
#include "DeviceDaemon.h"
#include "DevicesXMLParser.h"
#include "PayloadStream.h"

#include <HandOff.h>
#include <KovixPlatform/SystemCommand.h>
#include <KovixPlatform/SystemPaths.h>
#include <VuDeviceDiskObject.h>
#include <VuDeviceDiskProvider.h>
#include <VuDiscoveryManager.h>
#include <VuKovixDevice.h>
#include <VuSCSIKovixCommand.h>
#include <VuVolumePartitionProvider.h>

#include <QCoreApplication>
#include <QFile>
#include <QMutexLocker>
#include <QTextStream>

#include <unistd.h>

namespace {

// The ":/" prefix marks Qt resources built into the binary, so whatever is given these paths has
// to open them through Qt and not as files on disk.
const char ManagerCertificate[] = ":/manager/nosmtp.pem";
const char ManagerCABundle[] = ":/manager/ca-bundle.crt";
const char ManagerMailConfig[] = ":/manager/mail.cfg";
const char ApplicationBundle[] = "/Applications/Kovix Quorvel.app";
// How long shutdown waits for the framework main loop to finish the notifications in flight.
const int ClientDrainLimitMs = 10000;

// Converts to one byte per character in Latin-1, so accented letters of that set survive despite
// the name. qstrnlen stops at the first NUL, so "AB", NUL, "C" becomes "AB"; a null or empty text
// gives an empty string.
std::string ascii(const QString& text)
{
    const QByteArray bytes = text.toLatin1();
    return std::string(bytes.constData(), qstrnlen(bytes.constData(), size_t(bytes.size())));
}

// Translates the catalogue's connection type into the framework's interface value. A type without
// a counterpart becomes VuDeviceInterfaceNone, so its firmware entry is still registered.
int busInterface(Kovix::ChipXMLInfo::_XMLFirmTypeConnection connection)
{
    switch (connection) {
    case Kovix::ChipXMLInfo::XMLFirmTypeUSB:
        return Kovix::VuDeviceInterfaceUSB;
    case Kovix::ChipXMLInfo::XMLFirmTypeTDB:
        return Kovix::VuDeviceInterfaceThunderbolt;
    case Kovix::ChipXMLInfo::XMLFirmTypeFW:
        return Kovix::VuDeviceInterfaceFireWire;
    case Kovix::ChipXMLInfo::XMLFirmTypePCI:
        return Kovix::VuDeviceInterfacePCI;
    default:
        return Kovix::VuDeviceInterfaceNone;
    }
}

// Builds the framework's registry entry from one catalogue entry: ids and flags are copied as they
// are, texts go through ascii(), and the firmwares keep the catalogue's order.
Kovix::VuKovixDeviceStruct registryRecord(const Kovix::DeviceXMLInfo& device)
{
    Kovix::VuKovixDeviceStruct record;
    record.idUSB = device.idUSB;
    record.idTHB = device.idTHB;
    record.idPCI = device.idPCI;
    record.idFW = ascii(device.idFW);
    record.marketingName = ascii(device.marketingName);
    record.marketingModel = ascii(device.marketingModel);
    record.iconName = ascii(device.iconName);
    record.isMultiInterface = device.isMultiInterface;
    record.isSupportingKovixCommands = device.isSupportingKovixCommands;
    record.isUsingHardwareIdAsSerial = device.isUsingHardwareIdAsSerial;
    record.forceATAforTHB = device.forceATAforTHB;
    for (const Kovix::ChipXMLInfo& chip : device.chips) {
        Kovix::VuKovixDeviceFirmwareStruct firmware;
        firmware.vendor = ascii(chip.vendor);
        firmware.name = ascii(chip.name);
        firmware.connection = busInterface(chip.connection);
        record.firmwares.push_back(firmware);
    }
    return record;
}

} // namespace

DeviceDiskEvent::~DeviceDiskEvent()
{
    // Also when it goes undelivered, with the controller.
    HandOff::take(this);
    if (_disk != nullptr)
        _disk->release();
}

ControllerDaemon::ControllerDaemon()
{
    // From here on, before the settings store is first used, what the shared code logs goes
    // into the daemon's log.
    CommonLog::setWriter(DaemonLog::commonLine);

    connect(&_updater, &QRVUpdater::latestVersionInfoResult, this, &ControllerDaemon::endCheckLastVersion);

    // Qt hands out these ids at run time, so event() has to compare them with if, not switch. They
    // must exist before discovery starts, or an early notification would be posted with type 0.
    _eventAddDevice = QEvent::registerEventType();
    _eventUpdateDevice = QEvent::registerEventType();
    _eventRemoveDevice = QEvent::registerEventType();

    // Empty, not null: message 1 answers an empty version until a catalogue names one.
    _dataVersion = QStringLiteral("");
    // The catalogue is looked up relative to the executable, in the Resources folder beside its
    // directory. A failed load does not stop the daemon: the version stays empty and start-up goes
    // on.
    loadKovixDevicesFromFile(QStringLiteral("%1/../Resources").arg(QCoreApplication::applicationDirPath()) +
                             QStringLiteral("/devices.xml"));

    _diskManager = new Kovix::VuDiscoveryManager();
    // The client is added before the provider, so the drives the provider reports first have a
    // receiver. Their events wait in the queue until this thread's event loop runs.
    _diskManager->addClient(this);
    _diskProvider = new Kovix::VuDeviceDiskProvider();
    _diskProvider->registerSystemEvents();
    _diskManager->addProvider(_diskProvider);

    // The disk provider listens before the volume provider starts, so it sees the partitions
    // already mounted, which the manager signals only once.
    _volumeManager = new Kovix::VuDiscoveryManager();
    _volumeProvider = new Kovix::VuVolumePartitionProvider();
    _volumeProvider->registerSystemEvents();
    _volumeManager->addClient(_diskProvider);
    _volumeManager->addProvider(_volumeProvider);

    connect(&_server, &CommunicationServer::messageReceived, this, &ControllerDaemon::messageReceived);
    connect(&_server, &CommunicationServer::addDescriptor, this, &ControllerDaemon::addDescriptor);
    connect(&_server, &CommunicationServer::removeDescriptor, this, &ControllerDaemon::removeDescriptor);
    // These signals come back to the same object. Emitted on its own thread they call the slot
    // directly, so when signRemoveDevice returns, removeDevice has already deleted the manager.
    connect(this, &ControllerDaemon::signAddDevice, this, &ControllerDaemon::addDevice);
    connect(this, &ControllerDaemon::signUpdateDevice, this, &ControllerDaemon::updateDevice);
    connect(this, &ControllerDaemon::signRemoveDevice, this, &ControllerDaemon::removeDevice);

    startServer();

    AppSetting* settings = AppSetting::instance();
    const struct
    {
        const char* key;
        bool value;
    } defaults[] = {{"Enable_Login_Item", true}, {"Enable_Blink", true}, {"Enable_Logs", false}};
    // Only missing keys are written, so a choice made earlier survives a restart: a stored
    // Enable_Blink of false stays false.
    for (const auto& entry : defaults) {
        if (!settings->contains(QLatin1String(entry.key)))
            settings->setValue(QLatin1String(entry.key), entry.value);
    }

    const bool runAtLoad = settings->value(QStringLiteral("Enable_Login_Item")).toBool();
    DaemonLog::info(runAtLoad ? QStringLiteral("Enable Run at Load") : QStringLiteral("Disable Run at Load"),
                    "ControllerDaemon::ControllerDaemon");
    // The agent's RunAtLoad is derived again from Enable_Login_Item at each start, so a change
    // made to the agent value alone does not last.
    settings->setValueAgent(QStringLiteral("RunAtLoad"), runAtLoad);

    initialiseMailSender();
}

ControllerDaemon::~ControllerDaemon()
{
    DaemonLog::debug(QStringLiteral("ControllerDaemon : Destructor "), "ControllerDaemon::~ControllerDaemon");

    // Every poller stops here, before discovery and the framework go.
    qDeleteAll(_devices);
    _devices.clear();

    // Notifications end before the loops stop: a notification still waiting for a mount would
    // otherwise post into a stopped loop, whose unrun events outlive the provider's callbacks.
    _volumeProvider->unregisterSystemEvents();
    _diskProvider->unregisterSystemEvents();

    // Each provider is taken out of its manager, and each client too, before the references are
    // released. The volume side goes first because the disk provider is its client and must still
    // exist here.
    _volumeManager->removeProvider(_volumeProvider);
    _volumeManager->removeClient(_diskProvider);
    _volumeProvider->release();
    _volumeManager->release();

    _diskManager->removeProvider(_diskProvider);
    _diskManager->removeClient(this);
    _diskProvider->release();
    _diskManager->release();

    // Signals already on their way hold a reference on this client and run its callbacks on
    // the framework main loop: the object must not go before they are done.
    for (int waited = 0; referenceCount() > 1; ++waited) {
        // Each pass sleeps one millisecond, so the counter is roughly the milliseconds waited and
        // the limit about ten seconds. After that the loop gives up, so a stuck notification
        // cannot hold up shutdown for ever.
        if (waited == ClientDrainLimitMs) {
            DaemonLog::error(QStringLiteral("Drive notifications still pending at shutdown."),
                             "ControllerDaemon::~ControllerDaemon");
            break;
        }
        usleep(1000);
    }
}

// Replaces the model registry with the content of a catalogue. Both the existence check and the
// parse come before any change, so a failed load returns false and leaves the earlier version and
// registry in place.
bool ControllerDaemon::loadKovixDevicesFromFile(const QString& path)
{
    if (!QFile::exists(path)) {
        DaemonLog::error(QStringLiteral("XML file not found."), "ControllerDaemon::loadKovixDevicesFromFile");
        return false;
    }
    Kovix::DevicesXMLParser parser(path);
    if (!parser.load())
        return false;
    _dataVersion = parser.getVersion();
    pushDataVersion(_dataVersion);

    // The registry is emptied first, so loading a second catalogue replaces the models and does
    // not add them twice.
    Kovix::VuKovixDevice::removeAllKovixDevices();
    for (const Kovix::DeviceXMLInfo& device : parser.devices)
        Kovix::VuKovixDevice::addKovixDevice(registryRecord(device));
    return true;
}

void ControllerDaemon::startServer()
{
    while (!_server.init())
        usleep(500000);
    QString failure;
    const QString portFile = CommunicationPortFile::write(_server.port(), &failure);
    DaemonLog::info(portFile, "ControllerDaemon::startServer");
    // No client can find the server then.
    if (!failure.isEmpty())
        DaemonLog::error(QStringLiteral("Port file %1 cannot be written: %2").arg(portFile, failure),
                         "ControllerDaemon::startServer");
}

// Checks all inputs before it touches the sender, so a false return leaves the sender's fields as
// they were. Call it once: a second successful call would connect the log again and each mail line
// would be logged twice.
bool ControllerDaemon::initialiseMailSender()
{
    const char* context = "ControllerDaemon::initialiseMailSender";
    if (!QFile::exists(QLatin1String(ManagerCertificate)) || !QFile::exists(QLatin1String(ManagerCABundle)) ||
        !QFile::exists(QLatin1String(ManagerMailConfig))) {
        DaemonLog::error(QStringLiteral("Some mail config file are missing!"), context);
        return false;
    }
    QFile file{QString::fromLatin1(ManagerMailConfig)};
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        DaemonLog::error(QStringLiteral("Server config file not found!"), context);
        return false;
    }
    QStringList lines;
    // readLine keeps the line end, which trimmed() removes below. The order of lines matters: the
    // first is the test URL, the second the first request URL, and value() yields an empty string
    // for a line that is missing.
    while (!file.atEnd())
        lines << QString::fromLocal8Bit(file.readLine());
    file.close();

    _emailSender._testUrl = lines.value(0).trimmed();
    _emailSender._firstRequestUrl = lines.value(1).trimmed();
    _emailSender._certificatePath = QLatin1String(ManagerCertificate);
    _emailSender._caBundlePath = QLatin1String(ManagerCABundle);
    connect(&_emailSender, &KovixMail::EmailSender::emailLog, this, &ControllerDaemon::logMessage);
    // Set last, when the paths and URLs are already in place.
    _emailSender._configured = true;
    return true;
}

void ControllerDaemon::addDescriptor(int descriptor)
{
    // A descriptor listed twice would be handed to the server twice for each broadcast.
    if (!_clients.contains(descriptor))
        _clients.append(descriptor);
}

void ControllerDaemon::removeDescriptor(int descriptor)
{
    _clients.removeAll(descriptor);
}

void ControllerDaemon::logMessage(QString text)
{
    // The mail's addresses and names, and the service's answers, come from outside.
    DaemonLog::info(DaemonLog::outside(text), "EmailSender");
}

// Drive notifications.

void ControllerDaemon::postDriveEvent(int type, const Kovix::VuDeviceDiskObject* device)
{
    device->retain();
    // Posted from the framework's main loop to the Qt main thread.
    HandOff::postEvent(this, new DeviceDiskEvent(QEvent::Type(type), device));
}

void ControllerDaemon::deviceDiskAppeared(const Kovix::VuDeviceDiskObject* device)
{
    DaemonLog::debug(QStringLiteral("post Event : _eventAddDevice "), "ControllerDaemon::deviceDiskAppeared");
    postDriveEvent(_eventAddDevice, device);
}

void ControllerDaemon::deviceDiskUpdated(const Kovix::VuDeviceDiskObject* device)
{
    DaemonLog::debug(QStringLiteral("post Event : _eventUpdateDevice "),
                     "ControllerDaemon::deviceDiskUpdated");
    postDriveEvent(_eventUpdateDevice, device);
}

void ControllerDaemon::deviceDiskDisappeared(const Kovix::VuDeviceDiskObject* device)
{
    DaemonLog::debug(QStringLiteral("post Event : _eventRemoveDevice "),
                     "ControllerDaemon::deviceDiskDisappeared");
    postDriveEvent(_eventRemoveDevice, device);
}

namespace {

// The discovery serial, read while no merge rewrites the drive.
std::string discoverySerial(const Kovix::VuDeviceDiskObject* device)
{
    Kovix::VuDeviceDiskObject::ReadGuard guard(device);
    return device->serial();
}

} // namespace

// Matches by serial and not by pointer, so a drive reported through another object still finds its
// manager. The serial is read from the managed drive's discovery object, not from the record sent
// to clients. Returns null when nothing matches.
DeviceDaemon* ControllerDaemon::findManaged(const Kovix::VuDeviceDiskObject* device) const
{
    const std::string serial = discoverySerial(device);
    for (DeviceDaemon* manager : _devices) {
        if (discoverySerial(manager->_device) == serial)
            return manager;
    }
    return nullptr;
}

bool ControllerDaemon::event(QEvent* e)
{
    HandOff::take(e);
    const int type = e->type();
    if (type != _eventAddDevice && type != _eventUpdateDevice && type != _eventRemoveDevice)
        return QObject::event(e);

    auto* driveEvent = static_cast<DeviceDiskEvent*>(e);
    const Kovix::VuDeviceDiskObject* device = driveEvent->_disk;
    DeviceDaemon* managed = findManaged(device);

    if (type == _eventAddDevice) {
        DaemonLog::debug(QStringLiteral("Event : _eventAddDevice "), "ControllerDaemon::event(QEvent* e)");
        if (managed != nullptr) {
            managed->updateFromVuDevice();
            emit signUpdateDevice(managed);
        } else if (vufilterFunction(device)) {
            createManager(device, true);
        }
    } else if (type == _eventUpdateDevice) {
        const bool accepted = vufilterFunction(device);
        if (managed != nullptr && accepted) {
            managed->updateFromVuDevice();
            emit signUpdateDevice(managed);
        } else if (managed != nullptr) {
            dropManager(managed);
        } else if (accepted) {
            createManager(device, false);
        }
    } else if (managed != nullptr) {
        dropManager(managed);
    }

    driveEvent->_disk = nullptr;
    device->release();
    return true;
}

// Builds, connects and announces the manager of an accepted drive. The caller has already checked
// that no manager has this serial; the added flag decides only whether a log line is written.
void ControllerDaemon::createManager(const Kovix::VuDeviceDiskObject* device, bool added)
{
    auto* manager = new DeviceDaemon(const_cast<Kovix::VuDeviceDiskObject*>(device), this, &_emailSender);
    // Connected before applyProperties, so an alert or button signal raised from that point on
    // reaches the clients.
    connect(manager, &DeviceDaemon::signalertDetected, this, &ControllerDaemon::pushAlertMessage);
    connect(manager, &DeviceDaemon::signbuttonEvent, this, &ControllerDaemon::pushButtonMessage);
    manager->applyProperties();
    _devices.append(manager);
    if (added)
        DaemonLog::info(QStringLiteral("Finish creating DeviceDaemon and running it's threads"),
                        "ControllerDaemon::event");
    AppSetting* settings = AppSetting::instance();
    if (settings->contains(QStringLiteral("Enable_Blink")) &&
        settings->value(QStringLiteral("Enable_Blink")).toBool())
        launchQRV();
    // Announced last, so the record broadcast to the clients already reflects applyProperties and
    // the manager can be found in _devices.
    emit signAddDevice(manager);
}

// Takes the manager out of the list first, so no lookup can return it while it is going. The
// signal at the end leads to removeDevice, which announces the removal and deletes it.
void ControllerDaemon::dropManager(DeviceDaemon* manager)
{
    _devices.removeAll(manager);
    disconnect(manager, &DeviceDaemon::signalertDetected, this, &ControllerDaemon::pushAlertMessage);
    disconnect(manager, &DeviceDaemon::signbuttonEvent, this, &ControllerDaemon::pushButtonMessage);
    emit signRemoveDevice(manager);
}

// Runs the checks from cheap to costly: the registry lookup, then the disk list, and a command to
// the drive only when both have passed.
bool ControllerDaemon::vufilterFunction(const Kovix::VuDeviceDiskObject* device)
{
    const char* context = "ControllerDaemon::vufilterFunction";
    QString serial;
    bool speaksCommands;
    {
        Kovix::VuDeviceDiskObject::ReadGuard guard(device);
        serial = DaemonLog::outside(QString::fromLatin1(device->serial().c_str()));
        speaksCommands = Kovix::VuKovixDevice::isSupportingKovixCommandsDevice(device);
    }
    if (!speaksCommands) {
        DaemonLog::warning(serial + QStringLiteral(" doesn't support Kovix Commands."), context);
        return false;
    }

    // Keeps the drive alive while the command runs. The read guards cover only the short reads, so
    // none of them is held during the command.
    device->retain();
    bool hasDisk;
    {
        Kovix::VuDeviceDiskObject::ReadGuard guard(device);
        hasDisk = !device->listDisks().empty();
    }
    bool accepted = false;
    if (!hasDisk) {
        DaemonLog::warning(serial + QStringLiteral(" support Kovix Commands, but has no disk."), context);
    } else {
        // The value read is not used: a result of 0 shows that the drive answered, and that is the
        // whole test.
        unsigned int capabilities = 0;
        Kovix::VuSCSIKovixCommand command(device, Kovix::VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
        accepted = command.do_GET_CAPABILITIES_cmd(capabilities) == 0;
        if (!accepted)
            DaemonLog::warning(serial + QStringLiteral(" doesn't respond to capabilities Kovix Command."),
                               context);
    }
    device->release();
    return accepted;
}

void ControllerDaemon::launchQRV()
{
    const char* context = "ControllerDaemon::launchQRV";
    DaemonLog::info(QStringLiteral("Start"), context);
    const std::string bundle = KovixPlatform::SystemPath(ApplicationBundle);
    // The bundle's path is one argument, whatever blanks it holds; no shell sees it.
    KovixPlatform::RunSystemCommand("open", {bundle}, false);
    // The quotes belong to the log line only; the command received the bare path.
    DaemonLog::info(QStringLiteral("open \"%1\"").arg(QString::fromStdString(bundle)), context);
}

// Drive announcements.

void ControllerDaemon::sendDevice(DeviceDaemon* device, quint32 messageType, const char* context)
{
    const SerializableDevice& record = device->_serializableDevice;
    // The versions become one log field: 1.2 and 3.4 are shown as "1.2 | 3.4", and an empty list
    // as "Empty".
    const QString firmware = record.firmwareVersion.isEmpty()
                                 ? QStringLiteral("Empty")
                                 : record.firmwareVersion.join(QStringLiteral(" | "));
    const QList<QPair<const char*, QString>> fields = {
        {"serial", record.serial},
        {"deviceName", record.deviceName},
        {"marketingName", record.marketingName},
        {"marketingModel", record.marketingModel},
        {"connectionType", QString::number(quint32(record.connectionType))},
        {"iconPath", record.iconPath},
        {"totalSize", QString::number(quint64(record.totalSize))},
        {"usedSize", QString::number(quint64(record.usedSize))},
        {"freeSize", QString::number(quint64(record.freeSize))},
        {"capacity", QString::number(quint64(record.capacity))},
        {"redFrontLed", QString::number(record.redFrontLed)},
        {"blueFrontLed", QString::number(record.blueFrontLed)},
        {"nbBtn", QString::number(record.nbBtn)},
        {"firmwareVersion", firmware}};
    QStringList parts;
    // Name and value go into one arg() call, so a drive name that contains "%1" is not taken for a
    // placeholder. Only the logged text passes through outside(); the payload below carries the
    // record unchanged.
    for (const auto& field : fields)
        parts
            << QStringLiteral("%1: \"%2\"").arg(QLatin1String(field.first), DaemonLog::outside(field.second));
    DaemonLog::info(parts.join(QStringLiteral(" - ")), context);

    QByteArray payload;
    PayloadWriter writer(payload);
    writer << record;
    broadcast(messageType, payload);
}

// Also used to answer CMT_GET_DEVICES, and it broadcasts, so a client can receive an add for a
// drive it already knows.
void ControllerDaemon::addDevice(DeviceDaemon* device)
{
    sendDevice(device, CMT_ADD_DEVICE, "ControllerDaemon::sendDeviceToGUI");
}

void ControllerDaemon::updateDevice(DeviceDaemon* device)
{
    sendDevice(device, CMT_UPDATE_DEVICE, "ControllerDaemon::event::Update");
}

void ControllerDaemon::removeDevice(DeviceDaemon* device)
{
    sendDevice(device, CMT_REMOVE_DEVICE, "ControllerDaemon::event::Remove");
    // The record is serialised and sent before this, since it lives inside the manager. The
    // manager must already be out of _devices, as dropManager sees to, or the list would keep a
    // dangling pointer.
    delete device;
}

// Sends to the clients registered at this moment. The result is the server's, and the button
// messages rely on it to decide whether a press was heard.
bool ControllerDaemon::broadcast(quint32 messageType, const QByteArray& payload)
{
    return _server.sendMessage(messageType, payload, _clients);
}
