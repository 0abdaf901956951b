// Frames parsed per second (small frames and 64 KiB payloads), and the bytes per second one
// server sends to eight clients on loopback; beside each its baseline in the same run: a memcpy
// of the same bytes in the same reads, and the same bytes written by plain sockets; and the
// memory a server holds for peers that never finish their frames, beside the limit it keeps.
#include "CommunicationClient.h"
#include "CommunicationFrame.h"
#include "CommunicationServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// `frames` frames of `payloadSize` bytes cut in reads of 64 KiB, as a socket hands them over.
std::vector<QByteArray> frameReads(int payloadSize, int frames)
{
    QByteArray stream;
    const QByteArray frame = CommunicationFrame::build(6, QByteArray(payloadSize, 'p'));
    for (int i = 0; i < frames; ++i)
        stream += frame;
    constexpr qsizetype ReadSize = 64 * 1024;
    std::vector<QByteArray> reads;
    for (qsizetype offset = 0; offset < stream.size(); offset += ReadSize)
        reads.push_back(stream.mid(offset, ReadSize));
    return reads;
}

void parseFrames(benchmark::State& state, int payloadSize, int frames)
{
    const std::vector<QByteArray> reads = frameReads(payloadSize, frames);
    const QByteArray frame = CommunicationFrame::build(6, QByteArray(payloadSize, 'p'));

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

// Baseline: the same reads copied once into a buffer, as the parser must at least do.
void copyReads(benchmark::State& state, int payloadSize, int frames)
{
    const std::vector<QByteArray> reads = frameReads(payloadSize, frames);
    qsizetype total = 0;
    for (const QByteArray& read : reads)
        total += read.size();
    std::vector<char> held(static_cast<size_t>(total));
    for (auto _ : state) {
        char* at = held.data();
        for (const QByteArray& read : reads) {
            std::memcpy(at, read.constData(), size_t(read.size()));
            at += read.size();
        }
        benchmark::DoNotOptimize(held.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * total);
}

void BM_ParseSmallFrames(benchmark::State& state)
{
    parseFrames(state, 16, 4096);
}
BENCHMARK(BM_ParseSmallFrames);

void BM_MemcpySmallFrames(benchmark::State& state)
{
    copyReads(state, 16, 4096);
}
BENCHMARK(BM_MemcpySmallFrames);

void BM_Parse64KiBFrames(benchmark::State& state)
{
    parseFrames(state, 64 * 1024, 64);
}
BENCHMARK(BM_Parse64KiBFrames);

void BM_Memcpy64KiBFrames(benchmark::State& state)
{
    copyReads(state, 64 * 1024, 64);
}
BENCHMARK(BM_Memcpy64KiBFrames);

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

// Baseline: the same bursts of the same byte counts written by a plain TCP server's sockets to
// eight plain sockets, which only count what they read; each write handed to the system at
// once and sent without waiting to be coalesced, as the server sends its frames.
void BM_PlainSocketsToEightClients(benchmark::State& state)
{
    ensureApplication();
    const int payloadSize = int(state.range(0));
    constexpr int Clients = 8;
    constexpr int Burst = 16;
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        state.SkipWithError("no server");
        return;
    }
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    qint64 received = 0;
    for (int i = 0; i < Clients; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket* client = clients.back().get();
        QObject::connect(client, &QTcpSocket::readyRead, [&received, client] { received += client->readAll().size(); });
        client->connectToHost(QHostAddress::LocalHost, server.serverPort());
    }
    std::vector<QTcpSocket*> accepted;
    QDeadlineTimer connecting(5000);
    while (accepted.size() < Clients && !connecting.hasExpired()) {
        QCoreApplication::processEvents();
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            accepted.push_back(socket);
        }
    }
    if (accepted.size() < Clients) {
        state.SkipWithError("clients did not connect");
        return;
    }

    const QByteArray bytes(CommunicationFrame::HeaderSize + payloadSize, 'b');
    qint64 frames = 0;
    for (auto _ : state) {
        received = 0;
        for (int i = 0; i < Burst; ++i) {
            for (QTcpSocket* socket : accepted) {
                socket->write(bytes);
                socket->flush();
            }
        }
        while (received < qint64(Clients) * Burst * bytes.size())
            QCoreApplication::processEvents();
        frames += Clients * Burst;
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(frames * bytes.size());
}
BENCHMARK(BM_PlainSocketsToEightClients)->Arg(64)->Arg(64 * 1024)->UseRealTime();

// Bytes this process has allocated and not freed (what the allocator keeps for later reuse
// is not counted, unlike resident memory).
double allocatedBytes()
{
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks) + double(info.hblkhd);
}

// Peers that each announce the largest payload and send all of it but one byte: the memory
// the server holds for them, all together, beside the limit it keeps for unfinished frames, and
// how many peers it closed. The peers write from one buffer through plain sockets, so that
// only the server's memory grows.
void BM_ServerWithUnfinishedFrames(benchmark::State& state)
{
    ensureApplication();
    const int peers = int(state.range(0));
    const QByteArray frame =
        CommunicationFrame::build(7, QByteArray(CommunicationFrame::MaxPayloadLength, 'p'));
    const qsizetype unfinished = frame.size() - 1;
    double growth = 0;
    double closed = 0;
    for (auto _ : state) {
        CommunicationServer server;
        if (!server.init()) {
            state.SkipWithError("no server");
            return;
        }
        int removed = 0;
        QObject::connect(&server, &CommunicationServer::removeDescriptor, [&](int) { ++removed; });
        const double before = allocatedBytes();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<int> fds;
        std::vector<qsizetype> sent(size_t(peers), 0);
        for (int i = 0; i < peers; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
            fds.push_back(fd);
        }
        QDeadlineTimer deadline(60000);
        bool writing = true;
        while (writing && !deadline.hasExpired()) {
            writing = false;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (sent[i] < 0 || sent[i] == unfinished)
                    continue;
                const ssize_t n =
                    ::send(fds[i], frame.constData() + sent[i], size_t(unfinished - sent[i]), MSG_NOSIGNAL);
                if (n > 0)
                    sent[i] += n;
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN &&
                         errno != EINPROGRESS)
                    sent[i] = -1; // closed by the server
                writing = writing || (sent[i] >= 0 && sent[i] < unfinished);
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        // What the system still buffers reaches the server too.
        QDeadlineTimer settle(500);
        while (!settle.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        growth = allocatedBytes() - before;
        closed = removed;
        for (int fd : fds)
            ::close(fd);
    }
    state.counters["held_MiB"] = growth / (1024 * 1024);
    state.counters["limit_MiB"] = double(CommunicationFrame::MaxHeldTotal) / (1024 * 1024);
    state.counters["closed"] = closed;
}
BENCHMARK(BM_ServerWithUnfinishedFrames)
    ->Arg(20)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
