/*
 * Copies an alert state and moves it through a QDataStream: six plain fields, then the disk flags
 * and the RAID states as counted sequences. operator>> hands over to unserial, which must read in
 * the order operator<< writes, because the stream carries no field names. Both return the stream,
 * whose status tells the caller whether the record came through whole.
 */
#include "SerializableAlertState.h"

#include "RecordStream.h"

SerializableAlertState::SerializableAlertState(quint8 supported)
    : QObject(nullptr), supportedAlerts(supported)
{
    qRegisterMetaType<SerializableAlertState>("SerializableAlertState");
}

SerializableAlertState::SerializableAlertState(const SerializableAlertState& other) : QObject(nullptr)
{
    qRegisterMetaType<SerializableAlertState>("SerializableAlertState");
    *this = other;
}

SerializableAlertState& SerializableAlertState::operator=(const SerializableAlertState& other)
{
    // A QObject cannot be copied, so the fields are taken one by one. The copy constructor relies
    // on this too: a field left out here is lost in every copy.
    supportedAlerts = other.supportedAlerts;
    alertLevel = other.alertLevel;
    activeAlerts = other.activeAlerts;
    raidValue1 = other.raidValue1;
    raidValue2 = other.raidValue2;
    raidValue3 = other.raidValue3;
    raidDiskFlags = other.raidDiskFlags;
    raidStates = other.raidStates;
    return *this;
}

SerializableAlertState::~SerializableAlertState() = default;

QDataStream& SerializableAlertState::unserial(QDataStream& stream)
{
    stream >> supportedAlerts >> alertLevel >> activeAlerts >> raidValue1 >> raidValue2 >> raidValue3;
    // Three flags take 4 + 3 = 7 bytes: the count, then one byte each.
    RecordStream::readSequence(stream, raidDiskFlags, [](QDataStream& in, quint8& flag) { in >> flag; });
    RecordStream::readSequence(
        stream, raidStates, [](QDataStream& in, SerializableRAIDAlertState& state) { state.unserial(in); });
    return stream;
}

QDataStream& operator<<(QDataStream& stream, const SerializableAlertState& state)
{
    stream << state.supportedAlerts << state.alertLevel << state.activeAlerts << state.raidValue1
           << state.raidValue2 << state.raidValue3;
    RecordStream::writeSequence(stream, state.raidDiskFlags,
                                [](QDataStream& out, quint8 flag) { out << flag; });
    RecordStream::writeSequence(
        stream, state.raidStates,
        [](QDataStream& out, const SerializableRAIDAlertState& raid) { out << raid; });
    return stream;
}

QDataStream& operator>>(QDataStream& stream, SerializableAlertState& state)
{
    return state.unserial(stream);
}
