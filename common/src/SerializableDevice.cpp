/*
 * Copies a device record and moves it through a QDataStream, with its volumes and its alert state
 * nested inside. Each nested record reads and writes itself, so a change to its layout changes the
 * layout of the device too. The fields carry no names or tags: unserial and operator<< must list
 * them in the same order, or every field after the first difference is read from the wrong bytes.
 */
#include "SerializableDevice.h"

#include "RecordStream.h"

SerializableDevice::SerializableDevice(QString deviceSerial)
    : QObject(nullptr), serial(std::move(deviceSerial)), alertState(0)
{
}

SerializableDevice::SerializableDevice(const SerializableDevice& other) : QObject(nullptr)
{
    *this = other;
}

SerializableDevice& SerializableDevice::operator=(const SerializableDevice& other)
{
    // The copy constructor goes through this list as well, so a new field has to be added here, in
    // unserial and in operator<<.
    serial = other.serial;
    deviceName = other.deviceName;
    marketingName = other.marketingName;
    marketingModel = other.marketingModel;
    connectionType = other.connectionType;
    usbVersion = other.usbVersion;
    iconPath = other.iconPath;
    totalSize = other.totalSize;
    usedSize = other.usedSize;
    freeSize = other.freeSize;
    capacity = other.capacity;
    redFrontLed = other.redFrontLed;
    blueFrontLed = other.blueFrontLed;
    volumes = other.volumes;
    capabilities = other.capabilities;
    alertState = other.alertState;
    nbBtn = other.nbBtn;
    buttonFlags = other.buttonFlags;
    firmwareVersion = other.firmwareVersion;
    return *this;
}

SerializableDevice::~SerializableDevice() = default;

QDataStream& SerializableDevice::unserial(QDataStream& stream)
{
    stream >> serial >> deviceName >> marketingName >> marketingModel >> connectionType >> usbVersion >>
        iconPath;
    stream >> totalSize >> usedSize >> freeSize >> capacity >> redFrontLed >> blueFrontLed;
    // If the stream fails within a volume, that volume is dropped and the ones before it stay in
    // the list. Nothing is rolled back: the caller has to look at the stream's status.
    RecordStream::readSequence(stream, volumes,
                               [](QDataStream& in, SerializableVolume& volume) { volume.unserial(in); });
    stream >> capabilities;
    alertState.unserial(stream);
    stream >> nbBtn;
    // The flags carry their own count, so nbBtn does not decide how many are read, and the two are
    // not compared.
    RecordStream::readSequence(stream, buttonFlags, [](QDataStream& in, bool& flag) { in >> flag; });
    RecordStream::readSequence(stream, firmwareVersion, [](QDataStream& in, QString& text) { in >> text; });
    return stream;
}

QDataStream& operator<<(QDataStream& stream, const SerializableDevice& device)
{
    stream << device.serial << device.deviceName << device.marketingName << device.marketingModel
           << device.connectionType << device.usbVersion << device.iconPath;
    stream << device.totalSize << device.usedSize << device.freeSize << device.capacity << device.redFrontLed
           << device.blueFrontLed;
    RecordStream::writeSequence(stream, device.volumes,
                                [](QDataStream& out, const SerializableVolume& volume) { out << volume; });
    stream << device.capabilities << device.alertState << device.nbBtn;
    RecordStream::writeSequence(stream, device.buttonFlags, [](QDataStream& out, bool flag) { out << flag; });
    RecordStream::writeSequence(stream, device.firmwareVersion,
                                [](QDataStream& out, const QString& text) { out << text; });
    return stream;
}

QDataStream& operator>>(QDataStream& stream, SerializableDevice& device)
{
    return device.unserial(stream);
}
