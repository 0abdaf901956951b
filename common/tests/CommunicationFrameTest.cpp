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

namespace {

// Cuts bytes into reads of `size`, as a socket hands them over; a socket's read may come in a
// block with room for up to twice as much.
QList<QByteArray> readsOf(const QByteArray& bytes, qsizetype size, bool roomy = false)
{
    QList<QByteArray> reads;
    for (qsizetype offset = 0; offset < bytes.size(); offset += size) {
        reads.append(bytes.mid(offset, size));
        if (roomy)
            reads.last().reserve(2 * reads.last().size());
    }
    return reads;
}

} // namespace

// What the server counts for a connection is the parser's block: once a frame is taken, the
// block it grew for is not kept for the few bytes behind it.
TEST(CommunicationFrame, ABlockIsNotKeptForTheBytesBehindATakenFrame)
{
    const QByteArray large =
        CommunicationFrame::build(6, QByteArray(qsizetype(CommunicationFrame::MaxPayloadLength), 'p'));
    QByteArray small;
    for (int i = 0; i < 2000; ++i)
        small += CommunicationFrame::build(6, QByteArray(16, 's'));
    const QByteArray next = CommunicationFrame::build(8, QByteArray());
    const struct
    {
        const char* name;
        QList<QByteArray> reads;
        int frames;
    } cases[] = {
        {"whole large frame and a byte in one read", {large + next.left(1)}, 1},
        {"large frame in 64 KiB reads, then a byte", readsOf(large + next.left(1), 64 * 1024), 1},
        {"large frame and most of a header in one read", {large + next.left(20)}, 1},
        {"small frames ending in part of one", {small + next.left(21)}, 2000},
    };
    for (const auto& c : cases) {
        CommunicationFrameParser parser;
        EXPECT_EQ(parse(parser, c.reads).size(), c.frames) << c.name;
        EXPECT_LE(parser.keptBytes(), CommunicationFrameParser::SmallBlock) << c.name;
        EXPECT_LT(parser.heldBytes(), next.size()) << c.name;
        // What is left still makes its frame.
        const QList<Message> rest = parse(parser, {next.mid(parser.heldBytes())});
        ASSERT_EQ(rest.size(), 1) << c.name;
        EXPECT_EQ(rest[0].type, 8u) << c.name;
    }
}

// While a large frame comes in, its block grows with what it holds and never past the frame's
// size, however the reads are cut.
TEST(CommunicationFrame, AnUnfinishedFrameKeepsNoMoreThanItNeeds)
{
    const QByteArray frame = CommunicationFrame::build(6, QByteArray(3 * 1024 * 1024 + 5, 'p'));
    for (const qsizetype readSize :
         {qsizetype(1000), qsizetype(64 * 1024), qsizetype(1024 * 1024 + 3), frame.size() - 1}) {
        for (const bool roomy : {false, true}) {
            CommunicationFrameParser parser;
            const QList<QByteArray> reads = readsOf(frame, readSize, roomy);
            for (qsizetype i = 0; i + 1 < reads.size(); ++i) {
                ASSERT_TRUE(parse(parser, {reads[i]}).isEmpty());
                const qsizetype held = parser.heldBytes();
                EXPECT_LE(parser.keptBytes(),
                          qMax(CommunicationFrameParser::SmallBlock, qMin(2 * held, frame.size())))
                    << readSize << (roomy ? " roomy" : "") << " after " << held;
            }
            const QList<Message> messages = parse(parser, {reads.last()});
            ASSERT_EQ(messages.size(), 1) << readSize;
            EXPECT_EQ(messages[0].payload, QByteArray(3 * 1024 * 1024 + 5, 'p')) << readSize;
            EXPECT_EQ(parser.keptBytes(), 0) << readSize;
        }
    }
}

// The parser writes a payload into the caller's block when it can: a payload the caller has
// handed on keeps its bytes, a small payload does not live in the block of a large one the
// caller let go of, and empty and null payloads stay apart in a reused block.
TEST(CommunicationFrame, PayloadsWrittenIntoTheCallersBlock)
{
    const struct
    {
        QByteArray payload;
        bool handedOn;
    } frames[] = {
        {QByteArray("first"), true},      {QByteArray("second"), false}, {QByteArray("third"), true},
        {QByteArray(100000, 'L'), false}, {QByteArray("tiny"), true},    {QByteArray("abc"), false},
        {QByteArray(""), true},           {QByteArray("xy"), false},     {QByteArray(), true},
    };
    CommunicationFrameParser parser;
    for (const auto& frame : frames)
        parser.append(CommunicationFrame::build(1, frame.payload));
    quint32 type = 0;
    QByteArray payload;
    QList<QByteArray> handedOn;
    for (const auto& frame : frames) {
        ASSERT_TRUE(parser.next(type, payload));
        EXPECT_EQ(payload, frame.payload);
        EXPECT_EQ(payload.isNull(), frame.payload.isNull()) << frame.payload.constData();
        EXPECT_LE(payload.capacity(), qMax<qsizetype>(2 * payload.size(), 256)) << frame.payload.size();
        if (frame.handedOn)
            handedOn.append(payload);
    }
    ASSERT_EQ(handedOn.size(), 5);
    EXPECT_EQ(handedOn[0], QByteArray("first"));
    EXPECT_EQ(handedOn[1], QByteArray("third"));
    EXPECT_EQ(handedOn[2], QByteArray("tiny"));
    EXPECT_FALSE(handedOn[3].isNull());
    EXPECT_TRUE(handedOn[4].isNull());
}
