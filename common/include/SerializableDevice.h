// One managed drive, as sent to the graphical application. The stream layout is shared with
// the application and must not change.
#pragma once

#include "SerializableAlertState.h"
#include "SerializableVolume.h"

#include <QDataStream>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

// A value that can be copied although it is a QObject. QObject forbids copying, so the copy
// constructor and the assignment are written by hand, and a field added here has to be added to
// both or copies lose it.
class SerializableDevice : public QObject
{
    Q_OBJECT

public:
    explicit SerializableDevice(QString serial = QString());
    SerializableDevice(const SerializableDevice& other);
    SerializableDevice& operator=(const SerializableDevice& other);
    ~SerializableDevice() override;

    // Each test masks one bit, so capabilities can be combined: 0x45 is 0x40 + 0x04 + 0x01, which
    // means button, RAID and LED.
    bool isCapaLedSupported() const { return capabilities & 0x01; }
    bool isCapaAlertSupported() const { return capabilities & 0x02; }
    bool isCapaRaidSupported() const { return capabilities & 0x04; }
    bool isCapaPowerSupported() const { return capabilities & 0x08; }
    bool isCapaEcoSupported() const { return capabilities & 0x10; }
    bool isCapaIdentifySupported() const { return capabilities & 0x20; }
    bool isCapaButtonSupported() const { return capabilities & 0x40; }
    bool isCapaVaultSupported() const { return capabilities & 0x80; }

    QDataStream& unserial(QDataStream& stream);

    QString serial;
    QString deviceName;
    QString marketingName;
    QString marketingModel;
    // Not the catalogue's chip connection numbering, where Thunderbolt is 2, FireWire 3 and PCI 4.
    qint32 connectionType = 0; // 1 USB, 2 FireWire, 3 PCI, 4 Thunderbolt
    QString usbVersion;
    QString iconPath;
    qint64 totalSize = 0;
    qint64 usedSize = 0;
    qint64 freeSize = 0;
    qint64 capacity = 0;
    quint8 redFrontLed = 0;
    quint8 blueFrontLed = 0;
    QVector<SerializableVolume> volumes;
    quint8 capabilities = 0; // bit 0 LED, 1 alert, 2 RAID, 3 power, 4 eco, 5 identify, 6 button, 7 vault
    SerializableAlertState alertState;
    quint8 nbBtn = 0;
    QVector<bool> buttonFlags;
    QStringList firmwareVersion;
};

// QDataStream stores no field names, so writing and reading must go through the same fields in the
// same order and with the same widths.
QDataStream& operator<<(QDataStream& stream, const SerializableDevice& device);
QDataStream& operator>>(QDataStream& stream, SerializableDevice& device);
