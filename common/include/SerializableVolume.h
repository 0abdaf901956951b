// One mounted volume of a drive, as sent to the graphical application.
#pragma once

#include <QDataStream>
#include <QObject>
#include <QString>

class SerializableVolume : public QObject
{
    Q_OBJECT

public:
    SerializableVolume(QString name = QString());
    SerializableVolume(const SerializableVolume& other);
    SerializableVolume& operator=(const SerializableVolume& other);
    ~SerializableVolume() override;

    QDataStream& unserial(QDataStream& stream);

    QString name; // the daemon puts the mount point here
    QString path; // left null by the daemon
};

QDataStream& operator<<(QDataStream& stream, const SerializableVolume& volume);
QDataStream& operator>>(QDataStream& stream, SerializableVolume& volume);
