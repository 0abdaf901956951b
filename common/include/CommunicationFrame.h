// The local link's frame: magic length 10, "KOVIX" in UTF-16, type, payload length (0xFFFFFFFF
// for a null payload) and the payload, all little-endian; 22 bytes plus the payload.
#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace CommunicationFrame {

constexpr int HeaderSize = 22;
constexpr quint32 NullPayloadLength = 0xFFFFFFFFu;
// Largest payload we wait for. A peer may announce up to 4 GB and never send it; frames
// announcing more than this are dropped with every byte held for the connection. The
// daemon's largest payloads (a drive list, a change log) stay far below it.
constexpr quint32 MaxPayloadLength = 16u * 1024u * 1024u;
// Largest memory the server keeps for the unfinished frames of all its connections together:
// two of the largest frames at once. Past it, the connection that keeps the most is closed.
constexpr qint64 MaxHeldTotal = 2 * (HeaderSize + qint64(MaxPayloadLength));

QByteArray build(quint32 messageType, const QByteArray& payload);

} // namespace CommunicationFrame

// The bytes held for one connection, cut into whole frames as they arrive. Data that does not
// begin with the magic is dropped with everything held; the connection itself stays usable.
class CommunicationFrameParser
{
public:
    // A block held for an unfinished frame may be this large whatever it holds; beyond it, no
    // more than twice the bytes it holds.
    static constexpr qsizetype SmallBlock = 4096;

    void append(const QByteArray& bytes);

    // Takes the next whole frame, if the held bytes begin with one. The parser's state is
    // updated before it returns, so the caller may dispatch at once, even re-entrantly. The
    // caller's payload block is written over when nobody else holds it and it fits.
    bool next(quint32& messageType, QByteArray& payload);

    void clear();
    qsizetype heldBytes() const { return _held.size() - _start; }
    // The memory held for the connection: the whole block, consumed bytes and room included.
    qsizetype keptBytes() const { return _held.capacity(); }

private:
    // Keeps the unfinished frame at the start, in a block of its own when the one it is in is
    // far larger than it needs.
    void keepUnfinished();

    QByteArray _held;
    qsizetype _start = 0;     // first byte not yet consumed; compacted when a frame is incomplete
    qsizetype _frameSize = 0; // of the unfinished frame at the start, once its header is held
};
