#include <qtservice.h>

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <functional>
#include <memory>
#include <vector>

namespace {

const QString Name = QStringLiteral("KovixServiceProbe");

class ServiceKit : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_root.isValid());
        qputenv("KOVIX_ROOT", QFile::encodeName(_root.path()));
        _controller = std::make_unique<QtServiceController>(Name);
    }
    void TearDown() override
    {
        if (_controller->isRunning())
            _controller->stop();
        waitUntil([this] { return !_controller->isRunning(); });
        // Whatever copy a failed test left behind.
        for (const qint64 pid : liveCopies())
            kill(pid_t(pid), SIGKILL);
        qunsetenv("KOVIX_PROBE_COPY");
        qunsetenv("KOVIX_PROBE_START_TIMEOUT_MS");
        qunsetenv("KOVIX_ROOT");
    }

    // Waits for the process started here, not for a background copy it leaves behind. Standard
    // output is collected; error output is not.
    int run(const QStringList& arguments, QByteArray* output = nullptr)
    {
        QProcess process;
        process.start(QStringLiteral(KOVIX_SERVICE_PROBE), arguments);
        process.waitForFinished(30000);
        if (output != nullptr)
            *output = process.readAllStandardOutput();
        return process.exitCode();
    }

    // A log not written yet reads as an empty list, which the tests take for "not started".
    // Skipping empty parts drops the one after the final newline.
    QStringList log() const
    {
        QFile file(_root.path() + QStringLiteral("/probe.log"));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    // The probe's processes of this test that still run.
    QList<qint64> liveCopies() const
    {
        QList<qint64> live;
        QFile file(_root.path() + QStringLiteral("/copies.log"));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return live;
        const QString probe = QFileInfo(QStringLiteral(KOVIX_SERVICE_PROBE)).canonicalFilePath();
        for (const QByteArray& line : file.readAll().split('\n')) {
            const qint64 pid = line.toLongLong();
            if (pid > 0 && !live.contains(pid) &&
                QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() == probe)
                live << pid;
        }
        return live;
    }

    // The condition is tested before the deadline, so it is tried at least once, and a change
    // during the last sleep still counts.
    static bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 20000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!condition()) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(20);
        }
        return true;
    }

    QTemporaryDir _root;
    std::unique_ptr<QtServiceController> _controller;
};

TEST_F(ServiceKit, ControlSocketLivesUnderTheRoot)
{
    EXPECT_EQ(_controller->socketPath(), _root.path() + QStringLiteral("/var/tmp/") + Name);
}

// No option: a detached copy runs the service in "/" with the marker, its socket's folder made
// under a bare root; the start returns once the copy serves it. The socket answers alive and
// commands, refuses pause for a service that cannot be suspended, and terminate stops the
// service before the copy ends.
TEST_F(ServiceKit, BackgroundCopyIsDrivenThroughItsSocket)
{
    EXPECT_FALSE(_controller->isRunning());
    EXPECT_EQ(run({}), 0);
    EXPECT_TRUE(_controller->isRunning());
    ASSERT_TRUE(waitUntil([this] { return !log().isEmpty(); }));
    EXPECT_EQ(log().value(0), QStringLiteral("start cwd=/ marker=unset"));

    QByteArray output;
    EXPECT_EQ(run({}, &output), 1);
    EXPECT_TRUE(output.contains("The service KovixServiceProbe is already running."));

    EXPECT_FALSE(_controller->pause());
    EXPECT_EQ(run({QStringLiteral("-c"), QStringLiteral("7")}), 0);
    EXPECT_FALSE(_controller->sendRequest(QStringLiteral("num:seven")));
    EXPECT_FALSE(_controller->sendRequest(QStringLiteral("bogus")));
    EXPECT_TRUE(_controller->isRunning());

    EXPECT_EQ(run({QStringLiteral("-t")}), 0);
    ASSERT_TRUE(waitUntil([this] { return !_controller->isRunning() && log().contains("stop"); }));
    EXPECT_EQ(log(), QStringList({QStringLiteral("start cwd=/ marker=unset"), QStringLiteral("command 7"),
                                  QStringLiteral("stop")}));
}

// A copy that cannot serve its control socket: the start fails and says why.
TEST_F(ServiceKit, CopyThatCannotServeItsSocketFailsTheStart)
{
    // A plain file where the socket's path needs the folder "var" keeps that path from being
    // created.
    QFile blocker(_root.path() + QStringLiteral("/var"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QByteArray output;
    EXPECT_EQ(run({}, &output), 1);
    EXPECT_TRUE(
        output.contains("The service KovixServiceProbe could not start: its background copy could not "
                        "serve its control socket " +
                        QFile::encodeName(_controller->socketPath())))
        << output.constData();
    EXPECT_FALSE(_controller->isRunning());
    EXPECT_TRUE(log().isEmpty());
}

// Starts at the same moment under one root: one copy takes the socket, every other start ends
// with 1 and says the service already runs, and the stop leaves no copy running.
TEST_F(ServiceKit, StartsAtOnceLeaveOneInstanceThatStops)
{
    std::vector<std::unique_ptr<QProcess>> starts;
    for (int i = 0; i < 4; ++i) {
        starts.push_back(std::make_unique<QProcess>());
        starts.back()->start(QStringLiteral(KOVIX_SERVICE_PROBE), QStringList());
    }
    int started = 0;
    for (const auto& start : starts) {
        ASSERT_TRUE(start->waitForFinished(30000));
        const QByteArray output = start->readAllStandardOutput();
        if (start->exitCode() == 0) {
            ++started;
        } else {
            EXPECT_EQ(start->exitCode(), 1);
            EXPECT_TRUE(output.contains("The service KovixServiceProbe is already running."))
                << output.constData();
        }
    }
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(waitUntil([this] { return liveCopies().size() == 1; })) << liveCopies().size();
    ASSERT_TRUE(waitUntil([this] { return !log().isEmpty(); }));
    EXPECT_EQ(log().filter(QStringLiteral("start")).size(), 1);

    EXPECT_EQ(run({QStringLiteral("-t")}), 0);
    EXPECT_TRUE(waitUntil([this] { return liveCopies().isEmpty(); })) << liveCopies().size();
    EXPECT_FALSE(_controller->isRunning());
}

// Only a copy that serves its socket makes a start succeed: one that ends before, or says
// nothing within the time-out, fails it with the reason.
TEST_F(ServiceKit, CopyThatDoesNotServeFailsTheStart)
{
    const struct
    {
        const char* copy;
        const char* reason;
    } cases[] = {
        {"exit", "its background copy ended before it served its control socket."},
        {"hang", "its background copy did not serve its control socket within 1 s."},
    };
    qputenv("KOVIX_PROBE_START_TIMEOUT_MS", "1000");
    for (const auto& c : cases) {
        qputenv("KOVIX_PROBE_COPY", c.copy);
        QByteArray output;
        EXPECT_EQ(run({}, &output), 1) << c.copy;
        EXPECT_TRUE(output.contains(QByteArray("The service KovixServiceProbe could not start: ") + c.reason))
            << output.constData();
    }
    EXPECT_FALSE(_controller->isRunning());
    EXPECT_TRUE(log().isEmpty());
}

// -e: foreground, no control socket; SIGTERM stops the service and ends the program.
TEST_F(ServiceKit, ForegroundRunStopsOnTerminationSignal)
{
    QProcess process;
    process.start(QStringLiteral(KOVIX_SERVICE_PROBE), {QStringLiteral("-e")});
    ASSERT_TRUE(process.waitForStarted());
    ASSERT_TRUE(waitUntil([this] { return !log().isEmpty(); }));
    EXPECT_FALSE(_controller->isRunning());
    process.terminate();
    ASSERT_TRUE(process.waitForFinished(20000));
    // NormalExit tells a program that handled the signal and returned from main() from one the
    // signal killed.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_EQ(log().value(1), QStringLiteral("stop"));
}

TEST_F(ServiceKit, CommandsToNoInstanceFail)
{
    for (const char* option : {"-t", "-p", "-r", "-i", "-bogus"})
        EXPECT_NE(run({QString::fromLatin1(option)}), 0) << option;
    QByteArray output;
    EXPECT_EQ(run({QStringLiteral("-v")}, &output), 0);
    EXPECT_TRUE(output.contains("not running"));
}

} // namespace
