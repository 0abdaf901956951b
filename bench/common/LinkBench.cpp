// Frames parsed per second (small frames and 64 KiB payloads), and the bytes per second one
// server sends to eight clients on loopback.
#include "CommunicationClient.h"
#include "CommunicationFrame.h"
#include "CommunicationServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QList>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

// Parses `frames` frames of `payloadSize` bytes arriving in reads of 64 KiB, as a socket hands
// them over.
void parseFrames(benchmark::State& state, int payloadSize, int frames)
{
    QByteArray stream;
    const QByteArray frame = CommunicationFrame::build(6, QByteArray(payloadSize, 'p'));
    for (int i = 0; i < frames; ++i)
        stream += frame;
    constexpr qsizetype ReadSize = 64 * 1024;
    std::vector<QByteArray> reads;
    for (qsizetype offset = 0; offset < stream.size(); offset += ReadSize)
        reads.push_back(stream.mid(offset, ReadSize));

    qint64 parsed = 0;
    for (auto _ : state) {
        CommunicationFrameParser parser;
        quint32 type = 0;
        QByteArray payload;
        for (const QByteArray& read : reads) {
            parser.append(read);
            while (parser.next(type, payload))
                ++parsed;
        }
        benchmark::DoNotOptimize(payload);
    }
    state.SetItemsProcessed(parsed);
    state.SetBytesProcessed(parsed * frame.size());
}

void BM_ParseSmallFrames(benchmark::State& state)
{
    parseFrames(state, 16, 4096);
}
BENCHMARK(BM_ParseSmallFrames);

void BM_Parse64KiBFrames(benchmark::State& state)
{
    parseFrames(state, 64 * 1024, 64);
}
BENCHMARK(BM_Parse64KiBFrames);

// One server, eight clients, all on this thread's event loop: per iteration the server sends
// a burst of frames to every client and the iteration ends when each client has them all.
// The sockets need an application object; the benchmark library owns main().
void ensureApplication()
{
    static int argc = 1;
    static char name[] = "kovix_common_link_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
}

void BM_ServerToEightClients(benchmark::State& state)
{
    ensureApplication();
    const int payloadSize = int(state.range(0));
    constexpr int Clients = 8;
    constexpr int Burst = 16;
    CommunicationServer server;
    if (!server.init()) {
        state.SkipWithError("no server");
        return;
    }
    QList<int> descriptors;
    QObject::connect(&server, &CommunicationServer::addDescriptor, [&](int d) { descriptors.append(d); });
    std::vector<std::unique_ptr<CommunicationClient>> clients;
    qint64 received = 0;
    for (int i = 0; i < Clients; ++i) {
        clients.push_back(std::make_unique<CommunicationClient>(server.port()));
        QObject::connect(clients.back().get(), &CommunicationClient::messageReceived,
                         [&](quint32, const QByteArray&) { ++received; });
        clients.back()->tryConnection();
    }
    QDeadlineTimer connecting(5000);
    while (descriptors.size() < Clients && !connecting.hasExpired())
        QCoreApplication::processEvents();
    if (descriptors.size() < Clients) {
        state.SkipWithError("clients did not connect");
        return;
    }

    const QByteArray payload(payloadSize, 'b');
    qint64 frames = 0;
    for (auto _ : state) {
        received = 0;
        for (int i = 0; i < Burst; ++i)
            server.sendMessage(9, payload, descriptors);
        while (received < Clients * Burst)
            QCoreApplication::processEvents();
        frames += Clients * Burst;
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(frames * (CommunicationFrame::HeaderSize + payloadSize));
}
BENCHMARK(BM_ServerToEightClients)->Arg(64)->Arg(64 * 1024)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
