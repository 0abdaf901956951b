/*
 * Copies the alert state of one RAID set and moves it through a QDataStream: seven plain fields,
 * then the disks as a counted sequence of number pairs. unserial reads what operator<< writes, in
 * the same order, and operator>> only calls it.
 */
#include "SerializableRAIDAlertState.h"

#include "RecordStream.h"

SerializableRAIDAlertState::SerializableRAIDAlertState() : QObject(nullptr)
{
    qRegisterMetaType<SerializableRAIDAlertState>("SerializableRAIDAlertState");
}

SerializableRAIDAlertState::SerializableRAIDAlertState(const SerializableRAIDAlertState& other)
    : QObject(nullptr)
{
    qRegisterMetaType<SerializableRAIDAlertState>("SerializableRAIDAlertState");
    *this = other;
}

SerializableRAIDAlertState& SerializableRAIDAlertState::operator=(const SerializableRAIDAlertState& other)
{
    // The copy constructor uses this operator, so it copies whatever is listed here and nothing
    // else.
    raidType = other.raidType;
    raidStatus = other.raidStatus;
    lunName = other.lunName;
    lunValue1 = other.lunValue1;
    lunSize1 = other.lunSize1;
    lunSize2 = other.lunSize2;
    lunValue2 = other.lunValue2;
    disks = other.disks;
    return *this;
}

SerializableRAIDAlertState::~SerializableRAIDAlertState() = default;

QDataStream& SerializableRAIDAlertState::unserial(QDataStream& stream)
{
    stream >> raidType >> raidStatus >> lunName >> lunValue1 >> lunSize1 >> lunSize2 >> lunValue2;
    // A disk takes five bytes, four for the first number and one for the second: two disks take 4
    // + 2 * 5 = 14 bytes with the count.
    RecordStream::readSequence(stream, disks, [](QDataStream& in, QPair<quint32, quint8>& disk) {
        in >> disk.first >> disk.second;
    });
    return stream;
}

QDataStream& operator<<(QDataStream& stream, const SerializableRAIDAlertState& state)
{
    stream << state.raidType << state.raidStatus << state.lunName << state.lunValue1 << state.lunSize1
           << state.lunSize2 << state.lunValue2;
    RecordStream::writeSequence(
        stream, state.disks,
        [](QDataStream& out, const QPair<quint32, quint8>& disk) { out << disk.first << disk.second; });
    return stream;
}

QDataStream& operator>>(QDataStream& stream, SerializableRAIDAlertState& state)
{
    return state.unserial(stream);
}
