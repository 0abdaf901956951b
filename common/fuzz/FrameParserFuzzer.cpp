// Feeds the link's frame parser arbitrary bytes, cut into reads at points the input chooses,
// and checks that what it dispatches is consistent with what it was given.
#include "CommunicationFrame.h"

#include <QtGlobal>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The parser's refusals are logged; keep the fuzzer's output to its findings.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CommunicationFrameParser parser;
    size_t offset = 0;
    qsizetype fed = 0;
    qsizetype taken = 0;
    while (offset < size) {
        // The first byte of each chunk says how long the read is.
        const size_t chunk = std::min<size_t>(size - offset - 1, data[offset]);
        ++offset;
        parser.append(QByteArray(reinterpret_cast<const char*>(data + offset), qsizetype(chunk)));
        fed += qsizetype(chunk);
        offset += chunk;
        quint32 type = 0;
        QByteArray payload;
        while (parser.next(type, payload)) {
            if (payload.size() > qsizetype(CommunicationFrame::MaxPayloadLength))
                std::abort();
            taken += CommunicationFrame::HeaderSize + payload.size();
        }
        if (taken > fed || parser.heldBytes() > fed)
            std::abort();
        const qsizetype largestFrame =
            CommunicationFrame::HeaderSize + qsizetype(CommunicationFrame::MaxPayloadLength);
        if (parser.heldBytes() > largestFrame)
            std::abort();
        // What the server counts: the block, no larger than twice what it holds nor than a frame.
        if (parser.keptBytes() >
            qMax(CommunicationFrameParser::SmallBlock, qMin(2 * parser.heldBytes(), largestFrame)))
            std::abort();
    }
    return 0;
}
