/*
 * Copies a volume's name and path and moves them through a QDataStream, name first in both
 * directions. The copy constructor uses the assignment operator, which takes over the two strings
 * but not the QObject part, so a copy starts without a parent.
 */
#include "SerializableVolume.h"

SerializableVolume::SerializableVolume(QString volumeName) : QObject(nullptr), name(std::move(volumeName)) {}

SerializableVolume::SerializableVolume(const SerializableVolume& other) : QObject(nullptr)
{
    *this = other;
}

SerializableVolume& SerializableVolume::operator=(const SerializableVolume& other)
{
    name = other.name;
    path = other.path;
    return *this;
}

SerializableVolume::~SerializableVolume() = default;

QDataStream& SerializableVolume::unserial(QDataStream& stream)
{
    return stream >> name >> path;
}

QDataStream& operator<<(QDataStream& stream, const SerializableVolume& volume)
{
    return stream << volume.name << volume.path;
}

QDataStream& operator>>(QDataStream& stream, SerializableVolume& volume)
{
    return volume.unserial(stream);
}
