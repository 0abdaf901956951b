/*
 * Runs the probe program as a process of its own and checks it from three sides: its exit code and
 * output, what the controller hears over the control socket, and the lines the probe leaves in
 * probe.log. Each test has a temporary root, handed down through KOVIX_ROOT, so one test's socket
 * and log stay apart from another's. A background copy outlives the process that started it, so
 * its effects are polled for with a deadline, and it is stopped before the root is removed.
 */
#include <qtservice.h>

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <functional>

namespace {

const QString Name = QStringLiteral("KovixServiceProbe");

class ServiceKit : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_root.isValid());
        // Child processes inherit the environment as it is when they start, so this has to be set
        // before the first run().
        qputenv("KOVIX_ROOT", QFile::encodeName(_root.path()));
        _controller = std::make_unique<QtServiceController>(Name);
    }
    void TearDown() override
    {
        // A failed ASSERT leaves a test early with its background copy still up, so the stop is
        // made here too.
        if (_controller->isRunning())
            _controller->stop();
        // The copy should be gone before the fixture's end removes the folder it writes to. The
        // result is not checked: a copy still up after 20 seconds does not fail the test here.
        waitUntil([this] { return !_controller->isRunning(); });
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
    EXPECT_EQ(run({}, &output), 0);
    EXPECT_TRUE(output.contains("already running"));

    EXPECT_FALSE(_controller->pause());
    EXPECT_EQ(run({QStringLiteral("-c"), QStringLiteral("7")}), 0);
    // Neither a command that is not a number nor an unknown request may reach the service; the
    // comparison of the whole log below would show an extra line.
    EXPECT_FALSE(_controller->sendRequest(QStringLiteral("num:seven")));
    EXPECT_FALSE(_controller->sendRequest(QStringLiteral("bogus")));
    EXPECT_TRUE(_controller->isRunning());

    EXPECT_EQ(run({QStringLiteral("-t")}), 0);
    // The socket falling silent and the stop line are separate events, so both are awaited before
    // the log is compared.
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
