// The state of one RAID volume (LUN) of a drive, as sent to the graphical application.
#pragma once

#include <QDataStream>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVector>

class SerializableRAIDAlertState : public QObject
{
    Q_OBJECT

public:
    SerializableRAIDAlertState();
    SerializableRAIDAlertState(const SerializableRAIDAlertState& other);
    SerializableRAIDAlertState& operator=(const SerializableRAIDAlertState& other);
    ~SerializableRAIDAlertState() override;

    QDataStream& unserial(QDataStream& stream);

    quint8 raidType = 0;
    quint8 raidStatus = 0;
    QString lunName;
    qint32 lunValue1 = 0;
    qint64 lunSize1 = 0;
    qint64 lunSize2 = 0;
    qint32 lunValue2 = 0;
    // (disk number, disk status), in the order the drive reported them.
    QVector<QPair<quint32, quint8>> disks;
};

Q_DECLARE_METATYPE(SerializableRAIDAlertState)

QDataStream& operator<<(QDataStream& stream, const SerializableRAIDAlertState& state);
QDataStream& operator>>(QDataStream& stream, SerializableRAIDAlertState& state);
