/*
 * Builds frames, cuts them into reads and checks what the parser hands out and how many bytes it
 * still holds. The parse helper carries the traffic: it appends one read, then drains the parser
 * before appending the next, because the limits of a read matter to the parser. A frame may be
 * spread over several reads, while foreign bytes cost the rest of the read they came in. The cases
 * also keep an empty payload apart from a null one and pin the largest announced length.
 */
#include "RecordBytes.h"

#include "CommunicationFrame.h"

#include <QList>

#include <gtest/gtest.h>

namespace {

struct Message
{
    quint32 type;
    QByteArray payload;
};

// Feeds the reads one by one and collects what the parser dispatches after each.
QList<Message> parse(CommunicationFrameParser& parser, const QList<QByteArray>& reads)
{
    QList<Message> messages;
    for (const QByteArray& read : reads) {
        parser.append(read);
        // One read can complete several frames, so next is called until it returns false. The same
        // Message is refilled each time and copied into the list.
        Message message{};
        while (parser.next(message.type, message.payload))
            messages.append(message);
    }
    return messages;
}

QList<QByteArray> byteByByte(const QByteArray& bytes)
{
    QList<QByteArray> reads;
    for (char c : bytes)
        reads.append(QByteArray(1, c));
    return reads;
}

} // namespace

TEST(CommunicationFrame, MessageThirtyFrames)
{
    // The header takes 22 bytes: a little-endian byte count of 10, five UTF-16 characters of two
    // bytes, the type and the payload length. An empty payload has length 0.
    EXPECT_EQ(CommunicationFrame::build(30, QByteArray("")).toHex(' '),
              hexBytes("0A000000 4B004F00560049005800 1E000000 00000000").toHex(' '));
    // A null payload is announced as FFFFFFFF, which is how the receiver can tell it from an empty
    // one.
    EXPECT_EQ(CommunicationFrame::build(30, QByteArray()).toHex(' '),
              hexBytes("0A000000 4B004F00560049005800 1E000000 FFFFFFFF").toHex(' '));
    // Four different bytes in the type show the byte order: 0x01020304 goes out as 04 03 02 01.
    EXPECT_EQ(CommunicationFrame::build(0x01020304, QByteArray("ab")).toHex(' '),
              hexBytes("0A000000 4B004F00560049005800 04030201 02000000 6162").toHex(' '));
}

TEST(CommunicationFrame, WholeFramesAreDispatchedHoweverTheyArrive)
{
    const QByteArray first = CommunicationFrame::build(7, QByteArray("payload"));
    const QByteArray second = CommunicationFrame::build(8, QByteArray());
    const QByteArray both = first + second;
    // The first frame has 22 + 7 = 29 bytes, so a cut at 24 leaves two payload bytes in the first
    // read. The cuts at 3 and 18 fall inside the leading count and just before the payload length.
    const struct
    {
        const char* name;
        QList<QByteArray> reads;
    } cases[] = {
        {"one read", {both}},
        {"payload in a later read", {first.left(24), first.mid(24) + second}},
        {"header split", {both.left(3), both.mid(3, 15), both.mid(18)}},
        {"byte by byte", byteByByte(both)},
    };
    for (const auto& c : cases) {
        CommunicationFrameParser parser;
        const QList<Message> messages = parse(parser, c.reads);
        ASSERT_EQ(messages.size(), 2) << c.name;
        EXPECT_EQ(messages[0].type, 7u) << c.name;
        EXPECT_EQ(messages[0].payload, QByteArray("payload")) << c.name;
        EXPECT_EQ(messages[1].type, 8u) << c.name;
        EXPECT_TRUE(messages[1].payload.isNull()) << c.name;
        EXPECT_EQ(parser.heldBytes(), 0) << c.name;
    }
}

TEST(CommunicationFrame, EmptyAndNullPayloadsStayApart)
{
    CommunicationFrameParser parser;
    const QList<Message> messages = parse(
        parser, {CommunicationFrame::build(1, QByteArray("")) + CommunicationFrame::build(2, QByteArray())});
    ASSERT_EQ(messages.size(), 2);
    EXPECT_FALSE(messages[0].payload.isNull());
    EXPECT_TRUE(messages[0].payload.isEmpty());
    EXPECT_TRUE(messages[1].payload.isNull());
}

TEST(CommunicationFrame, ForeignDataIsDroppedUpToTheEndOfTheRead)
{
    const QByteArray good = CommunicationFrame::build(5, QByteArray("x"));
    // Six characters in 12 bytes, consistent in itself, but different from the expected magic from
    // its first byte on.
    QByteArray longerMagic = hexBytes("0C000000 4B004F0056004900580058 00 05000000 00000000");
    const struct
    {
        const char* name;
        QByteArray foreign;
    } cases[] = {
        {"text", QByteArray("GET / HTTP/1.0\r\n\r\n")},
        {"null magic", hexBytes("FFFFFFFF 05000000 00000000")},
        {"longer magic", longerMagic},
        {"wrong first byte", QByteArray(1, 0x0B)},
        {"good frame behind garbage", QByteArray("??") + good},
    };
    for (const auto& c : cases) {
        CommunicationFrameParser parser;
        EXPECT_TRUE(parse(parser, {c.foreign}).isEmpty()) << c.name;
        EXPECT_EQ(parser.heldBytes(), 0) << c.name;
        // The same parser is used again: what it dropped must not affect a frame that starts a new
        // read.
        const QList<Message> later = parse(parser, {good});
        ASSERT_EQ(later.size(), 1) << c.name;
        EXPECT_EQ(later[0].type, 5u) << c.name;
    }
}

TEST(CommunicationFrame, AnUnfinishedFrameIsHeldOnlyUpToTheLimit)
{
    CommunicationFrameParser parser;
    // A beginning of the magic is kept; a whole header announcing too much is not.
    EXPECT_TRUE(parse(parser, {hexBytes("0A0000004B00")}).isEmpty());
    // Four bytes of the count and two of the first character, which still agree with the magic.
    EXPECT_EQ(parser.heldBytes(), 6);
    QByteArray header = CommunicationFrame::build(9, QByteArray()).left(18);
    QByteArray tooLong = header;
    tooLong.append(hexBytes("01000001")); // 16 MiB + 1
    // Drops the six held bytes, which would otherwise stand in front of the next header.
    parser.clear();
    EXPECT_TRUE(parse(parser, {tooLong + QByteArray(100, 'p')}).isEmpty());
    EXPECT_EQ(parser.heldBytes(), 0);

    QByteArray atLimit = header;
    atLimit.append(hexBytes("00000001")); // exactly 16 MiB
    EXPECT_TRUE(parse(parser, {atLimit + QByteArray(100, 'p')}).isEmpty());
    // 22 header bytes and the 100 payload bytes that came with them.
    EXPECT_EQ(parser.heldBytes(), 122);
    const QList<Message> messages =
        parse(parser, {QByteArray(qsizetype(CommunicationFrame::MaxPayloadLength) - 100, 'q')});
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].payload.size(), qsizetype(CommunicationFrame::MaxPayloadLength));
}
