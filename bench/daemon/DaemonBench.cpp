// The daemon's controller in this process on simulated USB drives, as the service runs it.
// - Idle polling: the process's CPU per poll with 1, 8 and 64 drives polled (each drive's button
//   poller every 300 ms, its alert poller every 30 s); with 0 drives the idle share of a core,
//   the baseline of the share that polling adds. Beside it the floor of a poll on this machine:
//   as many bare threads, each woken by a 300 ms timer that does nothing.
// - A batch of 16 drives attached at once: from the attach to the last message 2 at a client
//   that reads on its own thread, how long each message 2 took from its broadcast to the
//   client, and apart from them the waits the design prescribes in that batch (the acquire's
//   5 ms after a refused key on the main thread, discovery's pauses).
// - Replies of several frames: a client that sends its requests back to back, each as soon as
//   the answer before is whole; the round trip of message 5 with 8 drives (eight frames of
//   message 2) beside that of message 19 (one frame).
// - On the demo machine, message 19 while a Thunderbolt drive goes: its worst round trip,
//   against the plain one.
// - Start-up with 8 and 128 drives attached: the process's CPU per drive from the controller's
//   construction to the last drive set up, on a first start (no settings yet: every default is
//   written) and on a restart (the settings of the first start), with the graphical
//   application started once per accepted drive, as the defaults ask.
#include "AppSetting.h"
#include "CommunicationFrame.h"
#include "CommunicationMessageType.h"
#include "ControllerDaemon.h"
#include "DeviceDaemon.h"
#include "PayloadStream.h"

#include <KovixSim/Simulation.h>
#include <VuApplication.h>
#include <VuLogger.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

// The prescribed waits go through usleep (the acquire's 5 ms, the framework's MSleep) and sleep
// (discovery's SSleep); this program counts them on their way and sleeps as asked.
namespace {
std::atomic<long long> mainThreadWaitUs{0};
std::atomic<long long> secondWaitsUs{0};
pthread_t mainThread;

void sleepFor(long long microseconds)
{
    timespec rest{time_t(microseconds / 1000000), long(microseconds % 1000000) * 1000};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}
} // namespace

extern "C" int usleep(useconds_t microseconds)
{
    if (pthread_equal(pthread_self(), mainThread))
        mainThreadWaitUs += microseconds;
    sleepFor(microseconds);
    return 0;
}

extern "C" unsigned int sleep(unsigned int seconds)
{
    secondWaitsUs += 1000000LL * seconds;
    sleepFor(1000000LL * seconds);
    return 0;
}

namespace {

std::string driveXml(int index, bool attached)
{
    const std::string n = std::to_string(index);
    char serial[16];
    std::snprintf(serial, sizeof serial, "KVXBN%07d", index);
    char identity[16];
    std::snprintf(identity, sizeof identity, "KB%06d", index);
    char location[16];
    std::snprintf(location, sizeof location, "%x", 0x14100000 + (index << 12));
    const std::string bsd = "disk" + std::to_string(10 + index);
    return "<drive id=\"bench" + n + "\" capabilities=\"led alert eco identify button\"" +
           (attached ? "" : " attached=\"false\"") + ">\n" +
           "  <identity serial=\"" + identity + "\" name=\"Bench " + n + "\"/>\n"
           "  <alerts supported=\"temperature fan\"/>\n"
           "  <eco flags=\"0x20\" standby=\"0\" apm=\"0x80\"/>\n"
           "  <buttons types=\"0 0\"/>\n"
           "  <led blue=\"true\"/>\n"
           "  <disk blocks=\"3907029168\" model=\"Kovix Duvo USB 3.0\" serial=\"" + serial + "\"/>\n"
           "  <entry parent=\"IOService:/Platform/PCI0@0/XHC1@14\" class=\"IOUSBHostDevice IOService\"\n"
           "         name=\"Duvo USB 3.0\" location=\"" + location + "\">\n"
           "    <property key=\"idVendor\" type=\"number\">0x3A5C</property>\n"
           "    <property key=\"idProduct\" type=\"number\">0x5A04</property>\n"
           "    <property key=\"USB Serial Number\">" + serial + "</property>\n"
           "    <property key=\"USB Product Name\">Duvo USB 3.0</property>\n"
           "    <property key=\"USB Vendor Name\">Kovix</property>\n"
           "    <property key=\"Device Speed\" type=\"number\">3</property>\n"
           "    <entry class=\"IOUSBInterface IOService\" name=\"IOUSBMassStorageInterface\" location=\"0\">\n"
           "      <entry class=\"IOSCSIPeripheralDeviceNub IOService\" name=\"IOSCSIPeripheralDeviceNub\">\n"
           "        <property key=\"Peripheral Device Type\" type=\"number\">0</property>\n"
           "        <property key=\"Vendor Identification\">Kovix</property>\n"
           "        <property key=\"Product Identification\">Duvo USB 3.0</property>\n"
           "        <entry class=\"IOMedia IOStorage IOService\" name=\"Kovix Duvo USB 3.0 Media\">\n"
           "          <property key=\"Whole\" type=\"boolean\">true</property>\n"
           "          <property key=\"BSD Name\">" + bsd + "</property>\n"
           "          <property key=\"Size\" type=\"number\">2000398934016</property>\n"
           "          <property key=\"Preferred Block Size\" type=\"number\">512</property>\n"
           "        </entry>\n"
           "      </entry>\n"
           "    </entry>\n"
           "  </entry>\n"
           "</drive>\n";
}

std::string machineXml(int drives, bool attached)
{
    std::string xml = "<hardware>\n"
                      "<mount from=\"/dev/disk0s2\" on=\"/\" type=\"apfs\" blockSize=\"4096\" "
                      "blocks=\"122070312\" free=\"61035156\"/>\n"
                      "<entry class=\"IOPlatformExpertDevice IOService\" name=\"Platform\">\n"
                      "  <entry class=\"IOPCIBridge IOService\" name=\"PCI0\" location=\"0\">\n"
                      "    <entry class=\"AppleUSBXHCI IOUSBHostController IOService\" name=\"XHC1\" "
                      "location=\"14\"/>\n"
                      "  </entry>\n"
                      "</entry>\n";
    for (int i = 0; i < drives; ++i)
        xml += driveXml(i, attached);
    return xml + "</hardware>\n";
}

double processCpuSeconds()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The event loop sleeps between events, as the daemon's does; the condition is looked at every
// millisecond.
bool runLoopUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (condition())
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    check.start(1);
    if (!condition())
        loop.exec();
    return condition();
}

void runLoopFor(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// A fresh root and settings, the machine, the controller; what the daemon's process holds.
class Daemon
{
public:
    Daemon(int drives, bool attached)
    {
        qputenv("KOVIX_ROOT", QFile::encodeName(_root.path()));
        qputenv("KOVIX_COMMAND_WRAPPER", "/bin/true");
        AppSetting::drop();
        AppSetting::instance()->setValue(QStringLiteral("Enable_Blink"), false);
        std::string error;
        _loaded = KovixSim::Simulation::instance().loadText(machineXml(drives, attached), "bench.xml", &error);
        if (!_loaded)
            std::fprintf(stderr, "%s\n", error.c_str());
        _controller = std::make_unique<ControllerDaemon>();
    }
    ~Daemon()
    {
        _controller.reset();
        KovixSim::Simulation::instance().clear();
        AppSetting::drop();
        qunsetenv("KOVIX_COMMAND_WRAPPER");
        qunsetenv("KOVIX_ROOT");
    }

    bool waitForDrives(int drives, int timeoutMs = 120000)
    {
        return _loaded &&
               runLoopUntil([&] { return _controller->devices().size() == drives; }, timeoutMs);
    }

    unsigned requests() const
    {
        unsigned total = 0;
        for (const std::string& id : KovixSim::Simulation::instance().driveIDs())
            total += KovixSim::Simulation::instance().drive(id)->requestCount();
        return total;
    }

    ControllerDaemon& controller() { return *_controller; }

private:
    QTemporaryDir _root;
    bool _loaded = false;
    std::unique_ptr<ControllerDaemon> _controller;
};

const int kWindowMs = 3000;

// The process's CPU over windows of the event loop, per what `count` counts meanwhile (a poll,
// a tick): the time column, and the counters per second, in % of a core and per `what`.
void measureCpuPer(benchmark::State& state, const std::function<double()>& count, const std::string& what)
{
    double cpu = 0, counted = 0, wall = 0;
    for (auto _ : state) {
        const double countBefore = count();
        const double cpuBefore = processCpuSeconds();
        const Clock::time_point start = Clock::now();
        runLoopFor(kWindowMs);
        const double spent = processCpuSeconds() - cpuBefore;
        const double n = count() - countBefore;
        cpu += spent;
        counted += n;
        wall += std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(n > 0 ? spent / n : spent);
    }
    state.counters[what + "s/s"] = counted / wall;
    state.counters["cpu_%"] = 100.0 * cpu / wall;
    if (counted > 0)
        state.counters["cpu_us/" + what] = 1e6 * cpu / counted;
}

// range(0): drives. The time column is the CPU per poll; one poll is one vendor request.
void BM_IdlePollingCpuPerPoll(benchmark::State& state)
{
    const int drives = int(state.range(0));
    Daemon daemon(drives, true);
    if (!daemon.waitForDrives(drives)) {
        state.SkipWithError("the drives were not all accepted");
        return;
    }
    runLoopFor(1000); // the set-up's last commands and the alert pollers' first polls
    measureCpuPer(state, [&] { return double(daemon.requests()); }, "poll");
}
// 1, 8 and 64 drives (and 0 where asked), three windows each.
void DriveCounts(benchmark::internal::Benchmark* benchmark, bool none)
{
    if (none)
        benchmark->Arg(0);
    benchmark->Arg(1)->Arg(8)->Arg(64)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_IdlePollingCpuPerPoll)->Apply([](benchmark::internal::Benchmark* b) { DriveCounts(b, true); });

// Baseline: one thread per drive, each with a 300 ms timer of its own, as the button pollers
// have, whose tick does nothing: what waking a thread costs here. The time column is the CPU
// per tick.
class BareTimerThread : public QThread
{
public:
    std::atomic<long> ticks{0};

protected:
    void run() override
    {
        QTimer timer;
        connect(&timer, &QTimer::timeout, [this] { ++ticks; });
        timer.start(300);
        exec();
    }
};

void BM_BareTimerThreadsCpuPerTick(benchmark::State& state)
{
    std::vector<std::unique_ptr<BareTimerThread>> threads;
    for (int i = 0; i < state.range(0); ++i) {
        threads.push_back(std::make_unique<BareTimerThread>());
        threads.back()->start();
    }
    auto ticks = [&] {
        double total = 0;
        for (const auto& thread : threads)
            total += thread->ticks;
        return total;
    };
    runLoopFor(1000);
    measureCpuPer(state, ticks, "tick");
    for (const auto& thread : threads) {
        thread->quit();
        thread->wait();
    }
}
BENCHMARK(BM_BareTimerThreadsCpuPerTick)->Apply([](benchmark::internal::Benchmark* b) { DriveCounts(b, false); });

bool connectToLoopback(int socket, quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A client that reads frames on a thread of its own and notes when each message 2 and 4 came.
class ReadingClient
{
public:
    explicit ReadingClient(quint16 port)
    {
        _socket = ::socket(AF_INET, SOCK_STREAM, 0);
        _connected = connectToLoopback(_socket, port);
        if (_connected)
            _reader = std::thread([this] { read(); });
    }
    ~ReadingClient()
    {
        ::shutdown(_socket, SHUT_RDWR);
        if (_reader.joinable())
            _reader.join();
        ::close(_socket);
    }

    bool connected() const { return _connected; }

    int count(quint32 type)
    {
        std::lock_guard<std::mutex> guard(_lock);
        return int(_arrivals[type].size());
    }
    std::map<QString, Clock::time_point> arrivals(quint32 type)
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _arrivals[type];
    }
    void forget()
    {
        std::lock_guard<std::mutex> guard(_lock);
        _arrivals.clear();
    }

private:
    void read()
    {
        CommunicationFrameParser parser;
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::recv(_socket, buffer, sizeof buffer, 0);
            if (got <= 0)
                return;
            const Clock::time_point now = Clock::now();
            parser.append(QByteArray(buffer, int(got)));
            quint32 type = 0;
            QByteArray payload;
            while (parser.next(type, payload)) {
                if (type != CMT_ADD_DEVICE && type != CMT_REMOVE_DEVICE)
                    continue;
                PayloadReader in(payload);
                QString serial;
                in >> serial;
                std::lock_guard<std::mutex> guard(_lock);
                _arrivals[type].emplace(serial, now);
            }
        }
    }

    int _socket = -1;
    bool _connected = false;
    std::thread _reader;
    std::mutex _lock;
    std::map<quint32, std::map<QString, Clock::time_point>> _arrivals;
};

const int kBatch = 16;

double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The time column is the batch: from the attach to the last message 2 at the client.
void BM_BatchOf16AttachToLastMessage2(benchmark::State& state)
{
    Daemon daemon(kBatch, false);
    ReadingClient client(daemon.controller().port());
    if (!client.connected() ||
        !runLoopUntil([&] { return daemon.controller().clients().size() == 1; }, 10000)) {
        state.SkipWithError("no client");
        return;
    }
    // Runs right after the controller's own broadcast of the record.
    std::map<QString, Clock::time_point> broadcasts;
    QObject::connect(&daemon.controller(), &ControllerDaemon::signAddDevice, [&](DeviceDaemon* device) {
        broadcasts.emplace(device->_serializableDevice.serial, Clock::now());
    });

    double batch = 0, spread = 0, delaySum = 0, delayMax = 0, mainWaits = 0, discoveryWaits = 0;
    int delays = 0;
    for (auto _ : state) {
        broadcasts.clear();
        client.forget();
        const long long mainBefore = mainThreadWaitUs, secondsBefore = secondWaitsUs;
        const Clock::time_point start = Clock::now();
        std::thread plug([] {
            for (int i = 0; i < kBatch; ++i)
                KovixSim::Simulation::instance().attach("bench" + std::to_string(i));
        });
        const bool all = runLoopUntil([&] { return client.count(CMT_ADD_DEVICE) == kBatch; }, 120000);
        plug.join();
        if (!all) {
            state.SkipWithError("not every message 2 arrived");
            return;
        }
        const auto arrivals = client.arrivals(CMT_ADD_DEVICE);
        Clock::time_point first = arrivals.begin()->second, last = first;
        for (const auto& arrival : arrivals) {
            first = std::min(first, arrival.second);
            last = std::max(last, arrival.second);
            const auto broadcast = broadcasts.find(arrival.first);
            if (broadcast == broadcasts.end())
                continue;
            const double delay = milliseconds(arrival.second - broadcast->second);
            delaySum += delay;
            delayMax = std::max(delayMax, delay);
            ++delays;
        }
        const double thisBatch = milliseconds(last - start);
        batch += thisBatch;
        spread += milliseconds(last - first);
        mainWaits += double(mainThreadWaitUs - mainBefore) / 1000.0;
        discoveryWaits += double(secondWaitsUs - secondsBefore) / 1000.0;
        state.SetIterationTime(thisBatch / 1000.0);

        state.PauseTiming();
        for (int i = 0; i < kBatch; ++i)
            KovixSim::Simulation::instance().detach("bench" + std::to_string(i));
        runLoopUntil([&] { return client.count(CMT_REMOVE_DEVICE) == kBatch; }, 120000);
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    state.counters["batch_ms"] = batch / n;
    state.counters["first_to_last_ms"] = spread / n;
    state.counters["delay_mean_ms"] = delays ? delaySum / delays : 0;
    state.counters["delay_max_ms"] = delayMax;
    state.counters["main_waits_ms"] = mainWaits / n;
    state.counters["discovery_waits_ms"] = discoveryWaits / n;
}
BENCHMARK(BM_BatchOf16AttachToLastMessage2)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A client on a thread of its own: sends a request, reads until the answer's frames have all
// come, sends the next request at once, and notes how long each round trip took.
class RoundTripClient
{
public:
    explicit RoundTripClient(quint16 port)
    {
        _socket = ::socket(AF_INET, SOCK_STREAM, 0);
        _connected = connectToLoopback(_socket, port);
        timeval timeout{5, 0};
        ::setsockopt(_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~RoundTripClient() { ::close(_socket); }

    bool connected() const { return _connected; }

    // `trips` round trips of the request, each over once `frames` frames of `answer` came; the
    // milliseconds of each, or nothing when an answer did not come.
    std::vector<double> run(quint32 request, quint32 answer, int frames, int trips)
    {
        const QByteArray frame = CommunicationFrame::build(request, QByteArray());
        std::vector<double> times;
        char buffer[65536];
        for (int trip = 0; trip < trips; ++trip) {
            const Clock::time_point start = Clock::now();
            if (::send(_socket, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL) != frame.size())
                return {};
            int answered = 0;
            while (answered < frames) {
                const ssize_t got = ::recv(_socket, buffer, sizeof buffer, 0);
                if (got <= 0)
                    return {};
                _parser.append(QByteArray(buffer, int(got)));
                quint32 type = 0;
                QByteArray payload;
                while (_parser.next(type, payload))
                    answered += type == answer ? 1 : 0;
            }
            times.push_back(milliseconds(Clock::now() - start));
        }
        return times;
    }

private:
    int _socket = -1;
    bool _connected = false;
    CommunicationFrameParser _parser;
};

// The time column is one round trip (the mean of a batch of 20 back to back); median_ms and
// max_ms over all of them.
void roundTrips(benchmark::State& state, quint32 request, quint32 answer, int frames)
{
    constexpr int Drives = 8;
    constexpr int Batch = 20;
    Daemon daemon(Drives, true);
    if (!daemon.waitForDrives(Drives)) {
        state.SkipWithError("the drives were not all accepted");
        return;
    }
    RoundTripClient client(daemon.controller().port());
    if (!client.connected() ||
        !runLoopUntil([&] { return daemon.controller().clients().size() == 1; }, 10000)) {
        state.SkipWithError("no client");
        return;
    }
    runLoopFor(1000); // the set-up's last commands and the alert pollers' first polls
    std::vector<double> all;
    for (auto _ : state) {
        std::vector<double> times;
        std::atomic<bool> done{false};
        std::thread trips([&] {
            times = client.run(request, answer, frames, Batch);
            done = true;
        });
        runLoopUntil([&] { return done.load(); }, 120000);
        trips.join();
        if (times.size() != size_t(Batch)) {
            state.SkipWithError("an answer did not come");
            return;
        }
        double sum = 0;
        for (double time : times)
            sum += time;
        state.SetIterationTime(sum / Batch / 1000.0);
        all.insert(all.end(), times.begin(), times.end());
    }
    std::sort(all.begin(), all.end());
    state.counters["median_ms"] = all[all.size() / 2];
    state.counters["max_ms"] = all.back();
}

void BM_GetDevicesOfEightDrivesRoundTrip(benchmark::State& state)
{
    roundTrips(state, CMT_GET_DEVICES, CMT_ADD_DEVICE, 8);
}
BENCHMARK(BM_GetDevicesOfEightDrivesRoundTrip)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Baseline: a request answered with one frame.
void BM_GetLoginItemRoundTrip(benchmark::State& state)
{
    roundTrips(state, CMT_GET_LOGIN_ITEM, CMT_GET_LOGIN_ITEM, 1);
}
BENCHMARK(BM_GetLoginItemRoundTrip)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Message 19 (a reply that touches no drive) while a Thunderbolt drive goes: the demo machine,
// a client that asks for message 19 again and again from a thread of its own, and the round
// trips of the replies: plain, and while another drive is detached and, half a second later,
// the Octavo's PCI side. The main thread that answers also tests and drops the drives meanwhile.
class LoginItemAsker
{
public:
    explicit LoginItemAsker(quint16 port)
    {
        _socket = ::socket(AF_INET, SOCK_STREAM, 0);
        _connected = connectToLoopback(_socket, port);
        if (_connected)
            _asker = std::thread([this] { ask(); });
    }
    ~LoginItemAsker()
    {
        _stop = true;
        ::shutdown(_socket, SHUT_RDWR);
        if (_asker.joinable())
            _asker.join();
        ::close(_socket);
    }

    bool connected() const { return _connected; }

    // Counts the round trips and the messages 4 from now on.
    void restart()
    {
        std::lock_guard<std::mutex> guard(_lock);
        _roundTrips.clear();
        _removals = 0;
    }
    std::vector<double> roundTrips()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _roundTrips;
    }
    int removals()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _removals;
    }

private:
    void ask()
    {
        const QByteArray request = CommunicationFrame::build(CMT_GET_LOGIN_ITEM, QByteArray());
        CommunicationFrameParser parser;
        char buffer[65536];
        while (!_stop) {
            const Clock::time_point sent = Clock::now();
            if (::send(_socket, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
                return;
            bool answered = false;
            while (!answered) {
                const ssize_t got = ::recv(_socket, buffer, sizeof buffer, 0);
                if (got <= 0)
                    return;
                parser.append(QByteArray(buffer, int(got)));
                quint32 type = 0;
                QByteArray payload;
                while (parser.next(type, payload)) {
                    std::lock_guard<std::mutex> guard(_lock);
                    if (type == CMT_REMOVE_DEVICE)
                        ++_removals;
                    if (type == CMT_GET_LOGIN_ITEM) {
                        _roundTrips.push_back(milliseconds(Clock::now() - sent));
                        answered = true;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    int _socket = -1;
    bool _connected = false;
    std::atomic<bool> _stop{false};
    std::thread _asker;
    std::mutex _lock;
    std::vector<double> _roundTrips;
    int _removals = 0;
};

void BM_Message19WhileAThunderboltDriveGoes(benchmark::State& state)
{
    QTemporaryDir root;
    qputenv("KOVIX_ROOT", QFile::encodeName(root.path()));
    qputenv("KOVIX_COMMAND_WRAPPER", "/bin/true");
    AppSetting::drop();
    AppSetting::instance()->setValue(QStringLiteral("Enable_Blink"), false);
    KovixSim::Simulation& simulation = KovixSim::Simulation::instance();
    std::string error;
    if (!simulation.load(KOVIX_SIM_HARDWARE_DIR "/default.xml", &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    {
        auto controller = std::make_unique<ControllerDaemon>();
        auto managed = [&] { return controller->devices().size() == 3; };
        LoginItemAsker client(controller->port());
        double plainMax = 0, plainSum = 0, goingMax = 0;
        int plainCount = 0;
        for (auto _ : state) {
            if (!client.connected() || !runLoopUntil(managed, 60000)) {
                state.SkipWithError("the demo machine's drives were not all accepted");
                break;
            }
            runLoopFor(1000); // the set-up's last commands and the alert pollers' first polls
            client.restart();
            runLoopFor(2000);
            for (double trip : client.roundTrips()) {
                plainMax = std::max(plainMax, trip);
                plainSum += trip;
                ++plainCount;
            }

            client.restart();
            std::thread pull([&simulation] {
                simulation.detach("duvo");
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                simulation.detach("octavo-pci");
            });
            // Both drives dropped, then the quiet after them.
            const bool dropped = runLoopUntil([&] { return client.removals() >= 2; }, 120000);
            runLoopFor(2000);
            pull.join();
            double worst = 0;
            for (double trip : client.roundTrips())
                worst = std::max(worst, trip);
            goingMax = std::max(goingMax, worst);
            state.SetIterationTime(worst / 1000.0);

            simulation.attach("octavo-pci");
            simulation.attach("duvo");
            if (!dropped) {
                state.SkipWithError("the drives that went were not both dropped");
                break;
            }
        }
        state.counters["plain_mean_ms"] = plainCount ? plainSum / plainCount : 0;
        state.counters["plain_max_ms"] = plainMax;
        state.counters["going_max_ms"] = goingMax;
    }
    simulation.clear();
    AppSetting::drop();
    qunsetenv("KOVIX_COMMAND_WRAPPER");
    qunsetenv("KOVIX_ROOT");
}
BENCHMARK(BM_Message19WhileAThunderboltDriveGoes)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// A start of the daemon's process on `drives` attached drives: a fresh store over the files
// under `root`, then the controller, until every drive is set up. The system command goes to a
// program that does nothing. A drive can be refused now and then (its acquire drew a refused
// key five times in a row): false then, once no drive has been set up for 30 s.
bool startupCpuPerDrive(const QString& root, int drives, double* cpuPerDrive)
{
    qputenv("KOVIX_ROOT", QFile::encodeName(root));
    qputenv("KOVIX_COMMAND_WRAPPER", "/bin/true");
    bool allSetUp = KovixSim::Simulation::instance().loadText(machineXml(drives, true), "bench.xml");
    AppSetting::drop();
    const double before = processCpuSeconds();
    auto controller = std::make_unique<ControllerDaemon>();
    qsizetype setUp = 0;
    Clock::time_point lastSetUp = Clock::now();
    allSetUp = allSetUp &&
               runLoopUntil(
                   [&] {
                       if (controller->devices().size() != setUp) {
                           setUp = controller->devices().size();
                           lastSetUp = Clock::now();
                       }
                       return setUp == drives || Clock::now() - lastSetUp > std::chrono::seconds(30);
                   },
                   600000) &&
               setUp == drives;
    *cpuPerDrive = (processCpuSeconds() - before) / drives;
    controller.reset();
    KovixSim::Simulation::instance().clear();
    AppSetting::drop();
    qunsetenv("KOVIX_COMMAND_WRAPPER");
    qunsetenv("KOVIX_ROOT");
    return allSetUp;
}

// range(0): drives; range(1): 0 first start, 1 restart. The time column is the CPU per drive.
void BM_StartupCpuPerDrive(benchmark::State& state)
{
    const int drives = int(state.range(0));
    const bool restart = state.range(1) != 0;
    double cpu = 0;
    for (auto _ : state) {
        double perDrive = 0;
        bool measured = false;
        for (int attempt = 0; attempt < 3 && !measured; ++attempt) {
            state.PauseTiming();
            QTemporaryDir root;
            const bool ready = !restart || startupCpuPerDrive(root.path(), drives, &perDrive);
            state.ResumeTiming();
            measured = ready && startupCpuPerDrive(root.path(), drives, &perDrive);
        }
        if (!measured) {
            state.SkipWithError("the drives were not all set up");
            return;
        }
        cpu += perDrive;
        state.SetIterationTime(perDrive);
    }
    state.counters["cpu_ms/drive"] = 1000.0 * cpu / double(state.iterations());
}
BENCHMARK(BM_StartupCpuPerDrive)
    ->ArgNames({"drives", "restart"})
    ->ArgsProduct({{8, 128}, {0, 1}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    mainThread = pthread_self();
    // Discovery prints its progress on standard output: the report goes to a copy of it taken
    // before, the progress to nothing.
    std::fflush(stdout);
    const int report = dup(STDOUT_FILENO);
    if (FILE* null = std::fopen("/dev/null", "w")) {
        dup2(fileno(null), STDOUT_FILENO);
        std::fclose(null);
    }
    __gnu_cxx::stdio_filebuf<char> reportBuffer(report, std::ios::out);
    std::ostream reportStream(&reportBuffer);
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&reportStream);
    reporter.SetErrorStream(&std::cerr);
    QCoreApplication application(argc, argv);
    Kovix::VuApplication framework({"kovix-daemon-bench"});
    framework.start();
    // The daemon's lines would fill the report.
    framework.logger()->setType(static_cast<Kovix::VuLoggerType>(0), "");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    framework.stop(0);
    reportStream.flush();
    return 0;
}
