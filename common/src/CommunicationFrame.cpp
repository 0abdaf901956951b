/*
 * Builds the frames of the local link and cuts a received byte stream back into them. The parser
 * takes bytes in pieces of any size through append(), and next() is then called until it returns
 * false. Consumed frames are skipped by advancing _start, and the unfinished tail stays held for
 * the next append().
 */
#include "CommunicationFrame.h"

#include "CommonLog.h"

#include <QDataStream>
#include <QIODevice>
#include <QString>
#include <QtEndian>

#include <cstring>

namespace {

constexpr int MagicPrefixSize = 14;
// Magic length 10, then "KOVIX" as UTF-16 little-endian.
constexpr char MagicPrefix[MagicPrefixSize] = {0x0A, 0, 0, 0, 'K', 0, 'O', 0, 'V', 0, 'I', 0, 'X', 0};

} // namespace

QByteArray CommunicationFrame::build(quint32 messageType, const QByteArray& payload)
{
    QByteArray frame;
    frame.reserve(HeaderSize + payload.size());
    QDataStream stream(&frame, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_4_8);
    stream.setByteOrder(QDataStream::LittleEndian);
    // The string takes 4 + 10 bytes, which puts the type at offset 14 and the payload length at
    // 18; a null payload is written as a special length with no bytes after it.
    stream << QStringLiteral("KOVIX") << messageType << payload;
    return frame;
}

void CommunicationFrameParser::append(const QByteArray& bytes)
{
    // The held bytes grow as a block would, doubling, but to no more than the unfinished
    // frame's size: a doubled block can hold nearly twice the bytes it was grown for.
    const qsizetype needed = _held.size() + bytes.size();
    // With 800 bytes of capacity, 1000 needed and a 1200-byte frame, this reserves 1200 rather
    // than 1600.
    if (_frameSize > 0 && needed > _held.capacity())
        _held.reserve(qMax(needed, qMin(_frameSize, 2 * _held.capacity())));
    _held.append(bytes);
}

bool CommunicationFrameParser::next(quint32& messageType, QByteArray& payload)
{
    const qsizetype available = _held.size() - _start;
    if (available <= 0) {
        clear();
        return false;
    }
    const char* data = _held.constData() + _start;
    // Compares only what has arrived, so a wrong first byte is caught at once; everything held is
    // then dropped, with no search for a later frame.
    if (std::memcmp(data, MagicPrefix, size_t(qMin<qsizetype>(available, MagicPrefixSize))) != 0) {
        clear();
        return false;
    }
    if (available < CommunicationFrame::HeaderSize) {
        _held.remove(0, _start);
        _start = 0;
        return false;
    }
    const quint32 length = qFromLittleEndian<quint32>(data + 18);
    const bool nullPayload = length == CommunicationFrame::NullPayloadLength;
    if (!nullPayload && length > CommunicationFrame::MaxPayloadLength) {
        CommonLog::warning(
            QStringLiteral("Local link: dropping a frame announcing %1 payload bytes").arg(length),
            "CommunicationFrameParser::next");
        clear();
        return false;
    }
    const qsizetype frameSize = CommunicationFrame::HeaderSize + (nullPayload ? 0 : qsizetype(length));
    if (available < frameSize) {
        // Moving the tail to the front only here, not after each frame, spares a copy per frame
        // when many arrive together.
        _held.remove(0, _start);
        _start = 0;
        _frameSize = frameSize;
        return false;
    }
    _frameSize = 0;
    messageType = qFromLittleEndian<quint32>(data + 14);
    // A deep copy, so the payload outlives the held bytes.
    payload =
        nullPayload ? QByteArray() : QByteArray(data + CommunicationFrame::HeaderSize, qsizetype(length));
    _start += frameSize;
    if (_start == _held.size())
        clear();
    return true;
}

void CommunicationFrameParser::clear()
{
    _held.clear();
    _start = 0;
    _frameSize = 0;
}
