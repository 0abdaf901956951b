// The link on real loopback sockets.
#include "CommonLogCapture.h"
#include "CommunicationClient.h"
#include "CommunicationServer.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

#include <KovixTestWait.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

bool waitFor(const std::function<bool()>& condition, int timeoutMs = 5000)
{
    return KovixTest::WaitUntil(condition, timeoutMs);
}

// A port nothing listens on: one the system just handed out and took back.
quint16 freePort()
{
    // The listener closes when probe goes out of scope, after its port was read. From then on
    // nothing reserves the number.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

class CommunicationLink : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(server.init()); }

    // A raw peer, connected and accepted; returns the descriptor the server announced.
    int connectPeer(QTcpSocket& peer)
    {
        // The spy has to exist before the connection starts, or the announcement could be missed.
        // Failure is reported as -1 because ASSERT macros need a function returning void; callers
        // check the result with ASSERT_GE.
        QSignalSpy added(&server, &CommunicationServer::addDescriptor);
        peer.connectToHost(QHostAddress::LocalHost, server.port());
        if (!peer.waitForConnected(5000) || !waitFor([&] { return added.count() > 0; }))
            return -1;
        // Server and peer live in one process, so the tests can query the server's end of the
        // connection directly through this number.
        return added.takeFirst().at(0).toInt();
    }

    // Writes bytes and waits until the server has taken them from the system.
    void deliver(QTcpSocket& peer, int descriptor, const QByteArray& bytes)
    {
        peer.write(bytes);
        ASSERT_TRUE(peer.waitForBytesWritten(5000));
        // FIONREAD tells how many received bytes the server has not read yet. Waiting for zero
        // keeps two deliveries from merging into one read, which matters where foreign bytes are
        // dropped by the read. A failed ASSERT here leaves this helper, not the calling test.
        ASSERT_TRUE(waitFor([&] {
            int queued = 0;
            return ::ioctl(descriptor, FIONREAD, &queued) == 0 && queued == 0;
        }));
        QCoreApplication::processEvents();
    }

    CommunicationServer server;
};

} // namespace

TEST(CommunicationServerPort, ZeroUntilListening)
{
    CommunicationServer server;
    EXPECT_EQ(server.port(), 0);
    EXPECT_FALSE(server.isInitialized());
    ASSERT_TRUE(server.init());
    EXPECT_TRUE(server.isInitialized());
    EXPECT_NE(server.port(), 0);
}

TEST_F(CommunicationLink, DescriptorsAreAnnouncedAndWithdrawn)
{
    QTcpSocket peer;
    const int descriptor = connectPeer(peer);
    ASSERT_GE(descriptor, 0);
    // The wait below runs an event loop, in which the server can notice that the peer has gone.
    QSignalSpy removed(&server, &CommunicationServer::removeDescriptor);
    peer.disconnectFromHost();
    ASSERT_TRUE(removed.wait(5000));
    EXPECT_EQ(removed.at(0).at(0).toInt(), descriptor);
    // The client left the list: there is nobody to send to any more.
    EXPECT_FALSE(server.sendMessage(1, QByteArray(), {descriptor}));
}

TEST_F(CommunicationLink, FramesAreDispatchedInOrderWithTheirDescriptor)
{
    QTcpSocket peer;
    const int descriptor = connectPeer(peer);
    ASSERT_GE(descriptor, 0);
    QSignalSpy received(&server, &CommunicationServer::messageReceived);

    const QByteArray split = CommunicationFrame::build(3, QByteArray(3000, 'z'));
    peer.write(CommunicationFrame::build(1, QByteArray("one")) + CommunicationFrame::build(2, QByteArray()));
    // The frame has 22 + 3000 bytes, sent singly. Flushing and processing events after each byte
    // lets the server meet the frame in many unfinished states instead of one large read.
    for (char c : split) {
        peer.write(&c, 1);
        peer.flush();
        QCoreApplication::processEvents();
    }
    // The wait accepts three or more, and the exact comparison after it then catches a frame that
    // was dispatched twice.
    ASSERT_TRUE(waitFor([&] { return received.count() >= 3; }));
    EXPECT_EQ(received.count(), 3);
    EXPECT_EQ(received.at(0).at(0).toUInt(), 1u);
    EXPECT_EQ(received.at(0).at(1).toByteArray(), QByteArray("one"));
    EXPECT_EQ(received.at(0).at(2).toInt(), descriptor);
    // The second frame was built from a null payload and must still be null after the trip, not
    // merely empty.
    EXPECT_TRUE(received.at(1).at(1).toByteArray().isNull());
    EXPECT_EQ(received.at(2).at(1).toByteArray(), QByteArray(3000, 'z'));
}

TEST_F(CommunicationLink, ForeignBytesAreDroppedAndTheConnectionKept)
{
    QTcpSocket peer;
    const int descriptor = connectPeer(peer);
    ASSERT_GE(descriptor, 0);
    QSignalSpy received(&server, &CommunicationServer::messageReceived);
    QSignalSpy removed(&server, &CommunicationServer::removeDescriptor);

    // The length is given explicitly because the text contains zero bytes, at which the
    // one-argument constructor would stop. It is 4 bytes of count and 6 letters, and it differs
    // from the magic in its first byte.
    deliver(peer, descriptor, QByteArray("\x0C\0\0\0KOVIXX", 10));
    // A frame behind foreign bytes of the same read goes with them.
    deliver(peer, descriptor, QByteArray("junk") + CommunicationFrame::build(4, QByteArray()));
    EXPECT_EQ(received.count(), 0);

    // A frame at the start of a fresh read must get through on the same connection, with no
    // reconnect in between.
    peer.write(CommunicationFrame::build(5, QByteArray("ok")));
    ASSERT_TRUE(received.wait(5000));
    EXPECT_EQ(received.at(0).at(0).toUInt(), 5u);
    EXPECT_EQ(removed.count(), 0);
    EXPECT_EQ(peer.state(), QAbstractSocket::ConnectedState);
}

namespace {

// The largest frame a peer may send, of a type the daemon does not handle.
const QByteArray& largestFrame()
{
    static const QByteArray frame =
        CommunicationFrame::build(6, QByteArray(qsizetype(CommunicationFrame::MaxPayloadLength), 'p'));
    return frame;
}

// Raw peers of one server, each sending bytes that the server takes before the next step. The
// system hands a closed peer's descriptor out again, so a descriptor names the live peer.
class HoldingPeers
{
public:
    explicit HoldingPeers(CommunicationServer& server) : _server(server)
    {
        QObject::connect(&server, &CommunicationServer::removeDescriptor,
                         [this](int descriptor) { _closed.insert(livePeer(descriptor)); });
        // Counted, not kept: a spy would keep every large payload.
        QObject::connect(&server, &CommunicationServer::messageReceived,
                         [this](quint32, const QByteArray& payload, int descriptor) {
                             _received[livePeer(descriptor)].append(payload.size());
                         });
    }

    // Connects a new peer and returns its index, or -1.
    int connect()
    {
        _peers.push_back(std::make_unique<QTcpSocket>());
        QSignalSpy added(&_server, &CommunicationServer::addDescriptor);
        _peers.back()->connectToHost(QHostAddress::LocalHost, _server.port());
        const bool accepted =
            _peers.back()->waitForConnected(5000) && waitFor([&] { return added.count() > 0; });
        _descriptors.push_back(accepted ? added.at(0).at(0).toInt() : -1);
        return accepted ? int(_peers.size()) - 1 : -1;
    }

    // Writes and waits until the server took every byte or closed the connection.
    bool send(int peer, const QByteArray& bytes)
    {
        QTcpSocket& socket = *_peers[size_t(peer)];
        const int descriptor = _descriptors[size_t(peer)];
        socket.write(bytes);
        return waitFor(
            [&] {
                int queued = 0;
                return closed(peer) || (socket.bytesToWrite() == 0 &&
                                        ::ioctl(descriptor, FIONREAD, &queued) == 0 && queued == 0);
            },
            20000);
    }

    bool closed(int peer) const { return _closed.contains(peer); }
    int closedCount() const { return int(_closed.size()); }
    int descriptor(int peer) const { return _descriptors[size_t(peer)]; }
    // The payload sizes the server dispatched from the peer.
    QList<qsizetype> received(int peer) const { return _received.value(peer); }

private:
    int livePeer(int descriptor) const
    {
        for (int peer = int(_descriptors.size()) - 1; peer >= 0; --peer)
            if (_descriptors[size_t(peer)] == descriptor && !_closed.contains(peer))
                return peer;
        return -1;
    }

    CommunicationServer& _server;
    std::vector<std::unique_ptr<QTcpSocket>> _peers;
    std::vector<int> _descriptors;
    QSet<int> _closed;
    QHash<int, QList<qsizetype>> _received;
};

} // namespace

// Twenty peers that each send one whole frame of the largest size and one byte of the next: the
// block of the taken frame is given back, so the server keeps next to nothing and closes none.
TEST_F(CommunicationLink, AWholeFrameLeavesNoLargeBlockBehind)
{
    const CommonLogCapture log;
    HoldingPeers peers(server);
    for (int i = 0; i < 20; ++i) {
        const int peer = peers.connect();
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(peers.send(peer, largestFrame() + largestFrame().left(1)));
        ASSERT_EQ(peers.received(peer), QList<qsizetype>{qsizetype(CommunicationFrame::MaxPayloadLength)});
    }
    EXPECT_EQ(peers.closedCount(), 0);
    EXPECT_LE(server.keptBytes(), 20 * CommunicationFrameParser::SmallBlock);
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
}

// Two peers that each hold nearly the largest frame and never finish it: a client whose frames
// arrive in parts is still served, and one of the holders is closed in its place.
TEST_F(CommunicationLink, AClientWhoseFramesArriveInPartsIsServedBesideTwoHolders)
{
    const CommonLogCapture log;
    HoldingPeers peers(server);
    const QByteArray unfinished = largestFrame().left(largestFrame().size() - 1);
    const int first = peers.connect();
    const int second = peers.connect();
    ASSERT_GE(second, 0);
    ASSERT_TRUE(peers.send(first, unfinished));
    ASSERT_TRUE(peers.send(second, unfinished));
    EXPECT_EQ(peers.closedCount(), 0);
    EXPECT_LE(server.keptBytes(), CommunicationFrame::MaxHeldTotal);

    const int client = peers.connect();
    ASSERT_GE(client, 0);
    const QByteArray small = CommunicationFrame::build(19, QByteArray());
    ASSERT_TRUE(peers.send(client, small.left(11)));
    ASSERT_TRUE(peers.send(client, small.mid(11)));
    EXPECT_EQ(peers.received(client), QList<qsizetype>{0});
    EXPECT_FALSE(peers.closed(client));
    ASSERT_EQ(peers.closedCount(), 1);
    const int closedHolder = peers.closed(first) ? first : second;
    EXPECT_TRUE(peers.closed(closedHolder));
    const QString warning =
        QStringLiteral("CommunicationServer::dataReceived WARNING : Local link: unfinished "
                       "frames would hold more than %1 bytes; closing the connection of "
                       "descriptor %2, which holds ")
            .arg(CommunicationFrame::MaxHeldTotal)
            .arg(peers.descriptor(closedHolder));
    EXPECT_EQ(log.lines().filter(warning).size(), 1) << log.lines().join('\n').toStdString();

    // Two holders again; a 4 MiB frame in two parts is served too.
    const int third = peers.connect();
    ASSERT_GE(third, 0);
    ASSERT_TRUE(peers.send(third, unfinished));
    const QByteArray large = CommunicationFrame::build(5, QByteArray(4 * 1024 * 1024, 'm'));
    ASSERT_TRUE(peers.send(client, large.left(large.size() / 2)));
    ASSERT_TRUE(peers.send(client, large.mid(large.size() / 2)));
    EXPECT_EQ(peers.received(client), (QList<qsizetype>{0, 4 * 1024 * 1024}));
    EXPECT_FALSE(peers.closed(client));
    EXPECT_EQ(peers.closedCount(), 2);
    EXPECT_LE(server.keptBytes(), CommunicationFrame::MaxHeldTotal);

    // The holder left finishes its frame, and the server keeps nothing more for it.
    int left = -1;
    for (int holder : {first, second, third})
        if (!peers.closed(holder))
            left = holder;
    ASSERT_GE(left, 0);
    ASSERT_TRUE(peers.send(left, largestFrame().right(1)));
    EXPECT_EQ(peers.received(left), QList<qsizetype>{qsizetype(CommunicationFrame::MaxPayloadLength)});
    EXPECT_LE(server.keptBytes(), CommunicationFrameParser::SmallBlock);
}

TEST_F(CommunicationLink, SendMessageAddressesClientsByDescriptor)
{
    // With no client connected, sendMessage returns false whether or not a descriptor is named.
    EXPECT_FALSE(server.sendMessage(1, QByteArray(), {}));
    EXPECT_FALSE(server.sendMessage(1, QByteArray(), {5}));

    CommunicationClient first(server.port());
    CommunicationClient second(server.port());
    QSignalSpy added(&server, &CommunicationServer::addDescriptor);
    // The clients connect one after the other, so the first announced descriptor surely belongs to
    // first and the second to second.
    first.tryConnection();
    ASSERT_TRUE(waitFor([&] { return added.count() == 1; }));
    second.tryConnection();
    ASSERT_TRUE(waitFor([&] { return added.count() == 2 && first.isConnected() && second.isConnected(); }));
    const int firstDescriptor = added.at(0).at(0).toInt();
    const int secondDescriptor = added.at(1).at(0).toInt();

    QSignalSpy toFirst(&first, &CommunicationClient::messageReceived);
    QSignalSpy toSecond(&second, &CommunicationClient::messageReceived);
    // With clients connected, an empty list still gives false, but a list that matches nobody
    // gives true. The result therefore does not tell whether a frame was sent to anyone.
    EXPECT_FALSE(server.sendMessage(1, QByteArray("none"), {}));
    EXPECT_TRUE(server.sendMessage(2, QByteArray("nobody"), {-7, 99999}));
    // A descriptor named twice gets the frame twice: second receives two copies of type 3 and
    // first receives one.
    EXPECT_TRUE(
        server.sendMessage(3, QByteArray("twice"), {secondDescriptor, firstDescriptor, secondDescriptor}));
    ASSERT_TRUE(waitFor([&] { return toFirst.count() >= 1 && toSecond.count() >= 2; }));
    // Type 4 serves as an end mark. A connection keeps its order, so once this frame has come,
    // whatever was sent before it has come too, and the exact counts below can be trusted.
    server.sendMessage(4, QByteArray(), {firstDescriptor, secondDescriptor});
    ASSERT_TRUE(waitFor([&] { return toFirst.count() >= 2 && toSecond.count() >= 3; }));

    // Nothing from the empty or unmatched sends arrived before the addressed ones.
    ASSERT_EQ(toFirst.count(), 2);
    ASSERT_EQ(toSecond.count(), 3);
    EXPECT_EQ(toFirst.at(0).at(0).toUInt(), 3u);
    EXPECT_EQ(toSecond.at(0).at(0).toUInt(), 3u);
    EXPECT_EQ(toSecond.at(1).at(1).toByteArray(), QByteArray("twice"));
    EXPECT_EQ(toSecond.at(2).at(0).toUInt(), 4u);
    EXPECT_TRUE(toSecond.at(2).at(1).toByteArray().isNull());
}

// A peer on a thread of its own: it connects, sends the request if there is one, then reads
// until `expected` bytes have come or five seconds pass without any.
class ThreadedPeer
{
public:
    ThreadedPeer(quint16 port, int expected, const QByteArray& request = QByteArray())
    {
        _socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _connected = ::connect(_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::send(_socket, request.constData(), size_t(request.size()), 0) == request.size();
        _reader = std::thread([this, expected] {
            QByteArray bytes;
            char buffer[4096];
            pollfd readable{_socket, POLLIN, 0};
            while (bytes.size() < expected && ::poll(&readable, 1, 5000) == 1) {
                const ssize_t got = ::recv(_socket, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                bytes.append(buffer, int(got));
            }
            _received.set_value(bytes);
        });
    }
    ~ThreadedPeer()
    {
        _reader.join();
        ::close(_socket);
    }
    bool connected() const { return _connected; }
    std::future<QByteArray> received() { return _received.get_future(); }

private:
    int _socket = -1;
    bool _connected = false;
    std::promise<QByteArray> _received;
    std::thread _reader;
};

// During a batch of drive set-ups the server's thread does not come back to its event loop:
// every frame must be on its way when sendMessage returns, not when the loop next runs.
TEST_F(CommunicationLink, FramesLeaveWhileTheServerThreadStaysBusy)
{
    QSignalSpy added(&server, &CommunicationServer::addDescriptor);
    const QByteArray first = CommunicationFrame::build(2, QByteArray(100, 'a'));
    const QByteArray second = CommunicationFrame::build(3, QByteArray());
    // The reader expects 122 bytes for the first frame, a header and 100 of payload, and 22 for
    // the second, which has a null payload: 144 together.
    ThreadedPeer peer(server.port(), int(first.size() + second.size()));
    ASSERT_TRUE(peer.connected());
    // The server has to accept the peer before the busy phase begins, since accepting needs the
    // event loop and so does learning the descriptor.
    ASSERT_TRUE(waitFor([&] { return added.count() == 1; }));
    const int descriptor = added.at(0).at(0).toInt();
    std::future<QByteArray> received = peer.received();

    EXPECT_TRUE(server.sendMessage(2, QByteArray(100, 'a'), {descriptor}));
    EXPECT_TRUE(server.sendMessage(3, QByteArray(), {descriptor}));
    // Busy: no event is processed from here on.
    ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The ten seconds allowed above outlast the reader's five idle seconds, so the future becomes
    // ready even if nothing arrives. The two frames must come complete and in the order of the
    // calls.
    EXPECT_EQ(received.get(), first + second);
}

// The frames of a reply leave together when the handler of the request returns, also when the
// thread then stays busy.
TEST_F(CommunicationLink, AReplyOfSeveralFramesLeavesWhenItsHandlerReturns)
{
    QSignalSpy added(&server, &CommunicationServer::addDescriptor);
    const QList<QByteArray> payloads = {QByteArray(100, 'a'), QByteArray(), QByteArray("c")};
    QByteArray reply;
    for (const QByteArray& payload : payloads)
        reply += CommunicationFrame::build(2, payload);
    bool handled = false;
    QObject::connect(&server, &CommunicationServer::messageReceived,
                     [&](quint32, const QByteArray&, int descriptor) {
                         for (const QByteArray& payload : payloads)
                             server.sendMessage(2, payload, {descriptor});
                         handled = true;
                     });
    ThreadedPeer peer(server.port(), int(reply.size()), CommunicationFrame::build(5, QByteArray()));
    ASSERT_TRUE(peer.connected());
    std::future<QByteArray> received = peer.received();

    // One pass of the event loop at a time, so that none runs after the handler's.
    QDeadlineTimer deadline(5000);
    while (!handled && !deadline.hasExpired())
        QCoreApplication::eventDispatcher()->processEvents(QEventLoop::AllEvents);
    ASSERT_TRUE(handled);
    // Busy: no event is processed from here on.
    ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(received.get(), reply);
}

TEST_F(CommunicationLink, ClientFramesReachTheServer)
{
    CommunicationClient client(server.port());
    QSignalSpy accepted(&client, &CommunicationClient::connectionAccepted);
    QSignalSpy received(&server, &CommunicationServer::messageReceived);
    client.tryConnection();
    // The message is sent after the connection is reported, so this test does not depend on what
    // sendMessage does before that.
    ASSERT_TRUE(accepted.wait(5000));
    client.sendMessage(12, QByteArray("hello"));
    ASSERT_TRUE(received.wait(5000));
    EXPECT_EQ(received.at(0).at(0).toUInt(), 12u);
    EXPECT_EQ(received.at(0).at(1).toByteArray(), QByteArray("hello"));
}

namespace {

bool lowDelay(int descriptor)
{
    int on = 0;
    socklen_t size = sizeof on;
    return ::getsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0 && on != 0;
}

quint16 portOf(const sockaddr_in& address)
{
    return ntohs(address.sin_port);
}

// The descriptor of this process's socket that goes from `localPort` to `peerPort`, or -1.
int socketBetween(quint16 localPort, quint16 peerPort)
{
    for (int descriptor = 0; descriptor < 1024; ++descriptor) {
        sockaddr_in local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
            ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 &&
            local.sin_family == AF_INET && portOf(local) == localPort && portOf(peer) == peerPort)
            return descriptor;
    }
    return -1;
}

} // namespace

// A reply of several frames must not wait for the peer's acknowledgement of the first: both
// ends of every connection send small writes at once.
TEST_F(CommunicationLink, BothEndsSendSmallWritesAtOnce)
{
    CommunicationClient client(server.port());
    QSignalSpy added(&server, &CommunicationServer::addDescriptor);
    QSignalSpy accepted(&client, &CommunicationClient::connectionAccepted);
    client.tryConnection();
    ASSERT_TRUE(waitFor([&] { return added.count() == 1 && accepted.count() == 1; }));
    const int serverSide = added.at(0).at(0).toInt();
    EXPECT_TRUE(lowDelay(serverSide));

    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    ASSERT_EQ(::getpeername(serverSide, reinterpret_cast<sockaddr*>(&peer), &size), 0);
    const int clientSide = socketBetween(portOf(peer), server.port());
    ASSERT_GE(clientSide, 0);
    EXPECT_TRUE(lowDelay(clientSide));
}

TEST(CommunicationClientRetry, RetriesUntilAServerListens)
{
    const quint16 port = freePort();
    CommunicationClient client(port);
    QSignalSpy errors(&client, &CommunicationClient::connectionError);
    QSignalSpy accepted(&client, &CommunicationClient::connectionAccepted);
    client.tryConnection();
    // The first attempt has to fail before the listener opens, otherwise there would be no retry
    // to measure.
    ASSERT_TRUE(errors.wait(5000));

    QElapsedTimer sinceError;
    sinceError.start();
    QTcpServer late;
    ASSERT_TRUE(late.listen(QHostAddress::LocalHost, port));
    // The plain QTcpServer sends nothing, so the client reports acceptance on the connection
    // alone, without waiting for an answer.
    ASSERT_TRUE(accepted.wait(5000));
    // The stopwatch starts after the error was noticed, a little later than the client's own
    // interval may have begun, and timers are not exact. The 200 ms allow for both.
    EXPECT_GE(sinceError.elapsed(), CommunicationClient::RetryIntervalMs - 200);
    EXPECT_TRUE(client.isConnected());
    // One error in total means that the first retry already succeeded.
    EXPECT_EQ(errors.count(), 1);
}

TEST(CommunicationDirectMessage, ReachesAListeningServer)
{
    CommunicationServer server;
    ASSERT_TRUE(server.init());
    QSignalSpy received(&server, &CommunicationServer::messageReceived);
    // A static call with no client object to keep. The payload is empty but not null, and the last
    // two checks make sure that it arrives that way.
    CommunicationClient::SendDirectMessage(server.port(), 30, QByteArray(""), 3000);
    ASSERT_TRUE(waitFor([&] { return received.count() > 0; }));
    EXPECT_EQ(received.at(0).at(0).toUInt(), 30u);
    EXPECT_TRUE(received.at(0).at(1).toByteArray().isEmpty());
    EXPECT_FALSE(received.at(0).at(1).toByteArray().isNull());
}

TEST(CommunicationDirectMessage, GivesUpOnAMissingServer)
{
    // Covers port 0, which is also what a server reports before it listens, and a real port
    // without a listener.
    for (const quint16 port : {quint16(0), freePort()}) {
        QElapsedTimer timer;
        timer.start();
        CommunicationClient::SendDirectMessage(port, 30, QByteArray(""), 3000);
        // The call was given 3000 ms; another 500 ms are allowed for scheduling.
        EXPECT_LT(timer.elapsed(), 3500) << port;
    }
}

TEST(CommunicationClientRetry, ReconnectsAfterTheServerGoes)
{
    auto server = std::make_unique<QTcpServer>();
    ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
    const quint16 port = server->serverPort();
    CommunicationClient client(port);
    QSignalSpy accepted(&client, &CommunicationClient::connectionAccepted);
    QSignalSpy errors(&client, &CommunicationClient::connectionError);
    client.tryConnection();
    ASSERT_TRUE(accepted.wait(5000));
    // Without this wait nextPendingConnection could return null, and deleting that would close
    // nothing.
    ASSERT_TRUE(waitFor([&] { return server->hasPendingConnections(); }));
    // Ends the established connection. The reset after it closes the listener, so attempts to
    // reconnect fail until the port is opened again.
    delete server->nextPendingConnection();
    server.reset();

    ASSERT_TRUE(errors.wait(5000));
    QTcpServer again;
    // It has to be the same port, because the client was given its port once, at construction.
    ASSERT_TRUE(again.listen(QHostAddress::LocalHost, port));
    // The spy already holds the first acceptance, but wait returns true only for a new signal, so
    // this one is the reconnection.
    ASSERT_TRUE(accepted.wait(5000));
    EXPECT_TRUE(client.isConnected());
}
