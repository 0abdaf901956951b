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

// Whether the bytes begin with the magic length and magic, or with a beginning of them.
bool beginsWithMagic(const char* data, qsizetype available)
{
    // The usual case compares a constant size, which the compiler does in a few instructions.
    if (available >= MagicPrefixSize)
        return std::memcmp(data, MagicPrefix, MagicPrefixSize) == 0;
    return std::memcmp(data, MagicPrefix, size_t(available)) == 0;
}

// Writes over the caller's payload block when nobody else holds it and it is not much larger
// than the payload, so that a run of small frames costs no allocation per frame; a larger
// block is not reused, so that a small payload does not keep it alive.
void takePayload(QByteArray& payload, const char* bytes, qsizetype length)
{
    const qsizetype capacity = payload.capacity();
    if (payload.isDetached() && length <= capacity && capacity <= qMax<qsizetype>(2 * length, 256)) {
        if (payload.size() != length)
            payload.resize(length);
        std::memcpy(payload.data(), bytes, size_t(length));
    } else {
        payload = QByteArray(bytes, length);
    }
}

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
    // The held bytes of an unfinished frame grow to twice what they need, but to no more than
    // the frame's size, so that what the server counts for a frame stays within that size.
    const qsizetype needed = _held.size() + bytes.size();
    if (_frameSize > 0 && needed > _held.capacity())
        _held.reserve(qMax(needed, qMin(_frameSize, 2 * needed)));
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
    if (!beginsWithMagic(data, available)) {
        clear();
        return false;
    }
    if (available < CommunicationFrame::HeaderSize) {
        keepUnfinished();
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
        _frameSize = frameSize;
        keepUnfinished();
        return false;
    }
    _frameSize = 0;
    messageType = qFromLittleEndian<quint32>(data + 14);
    if (nullPayload)
        payload = QByteArray();
    else
        takePayload(payload, data + CommunicationFrame::HeaderSize, qsizetype(length));
    _start += frameSize;
    if (_start == _held.size())
        clear();
    return true;
}

void CommunicationFrameParser::keepUnfinished()
{
    // A block may hold twice the bytes in it (it grows by doubling), and no more than the
    // frame needs once its size is known; a larger one (the block of a whole frame taken
    // before, or a read's block with a few bytes left) is given back.
    const qsizetype held = _held.size() - _start;
    const qsizetype allowed = qMax(SmallBlock, _frameSize > 0 ? qMin(2 * held, _frameSize) : 2 * held);
    if (_held.capacity() > allowed)
        _held = QByteArray(_held.constData() + _start, held);
    else if (_start > 0)
        _held.remove(0, _start);
    _start = 0;
}

void CommunicationFrameParser::clear()
{
    _held.clear();
    _start = 0;
    _frameSize = 0;
}
