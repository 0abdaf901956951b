// A drive's alert capabilities and current alert state. Travels from the alert pollers to the
// main thread through queued signals, hence the meta-type registration in every constructor.
#pragma once

#include "SerializableRAIDAlertState.h"

#include <QDataStream>
#include <QMetaType>
#include <QObject>
#include <QVector>

class SerializableAlertState : public QObject
{
    Q_OBJECT

public:
    SerializableAlertState(quint8 supportedAlerts = 0);
    SerializableAlertState(const SerializableAlertState& other);
    SerializableAlertState& operator=(const SerializableAlertState& other);
    ~SerializableAlertState() override;

    bool isFanAlertSupported() const { return supportedAlerts & 0x01; }
    bool isRAIDAlertSupported() const { return supportedAlerts & 0x02; }
    bool isTempAlertSupported() const { return supportedAlerts & 0x04; }
    bool isBuzzAlertSupported() const { return supportedAlerts & 0x08; }
    bool isAckAlertSupported() const { return supportedAlerts & 0x10; }

    bool isFanAlertActive() const { return isActive(0x01); }
    bool isRAIDAlertActive() const { return isActive(0x02); }
    bool isTempAlertActive() const { return isActive(0x04); }
    bool isBuzzAlertActive() const { return isActive(0x08); }

    QDataStream& unserial(QDataStream& stream);

    quint8 supportedAlerts = 0; // bit 0 fan, 1 RAID, 2 temperature, 3 buzzer, 4 acknowledge
    quint8 alertLevel = 0;      // only the two low bits count
    quint8 activeAlerts = 0;    // bit 0 fan, 1 RAID, 2 temperature, 3 buzzer
    quint8 raidValue1 = 0;
    quint8 raidValue2 = 0;
    quint8 raidValue3 = 0;
    QVector<quint8> raidDiskFlags;
    QVector<SerializableRAIDAlertState> raidStates;

private:
    // An alert only counts as active while the overall level says there is one.
    bool isActive(quint8 bit) const { return (alertLevel & 3) != 0 && (activeAlerts & bit) != 0; }
};

Q_DECLARE_METATYPE(SerializableAlertState)

QDataStream& operator<<(QDataStream& stream, const SerializableAlertState& state);
QDataStream& operator>>(QDataStream& stream, SerializableAlertState& state);
