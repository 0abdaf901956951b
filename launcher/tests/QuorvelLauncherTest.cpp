// The built launcher, run as a process with KOVIX_ROOT in a temporary folder.
#include <CommunicationPortFile.h>
#include <CommunicationServer.h>
#include <QuorvelLauncher.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <KovixTestPeer.h>
#include <KovixTestWait.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

const char FixedQRV[] = "/Applications/Kovix Quorvel.app/Contents/Helpers/QRV.app/Contents/MacOS/QRV";

bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    return KovixTest::WaitUntil(condition, timeoutMs);
}

// A process counts as running for the launcher while its executable can be read from /proc.
bool processShows(qint64 pid)
{
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).exists();
}

class QuorvelLauncherTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The launcher sees only the processes started under its root: each test has its own.
        ASSERT_TRUE(root.isValid());
        qputenv("KOVIX_ROOT", root.path().toUtf8());
    }

    void TearDown() override
    {
        for (auto& process : running) {
            process->kill();
            process->waitForFinished(5000);
        }
        running.clear();
        // A QRV the launcher started leaves the process table before the next test looks.
        if (startedPid > 0) {
            EXPECT_TRUE(waitFor([this] { return !processShows(startedPid); }));
        }
        qunsetenv("KOVIX_ROOT");
    }

    // A copy of the stand-in under `path`.
    QString installStandIn(const QString& path)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile::remove(path);
        if (!QFile::copy(QStringLiteral(KOVIX_STANDIN_QRV), path))
            return QString();
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }

    QString fixedQRV() const { return root.path() + QLatin1String(FixedQRV); }

    // Runs a stand-in named `name` that stays until the test ends; under another root when one
    // is given.
    bool runStandIn(const QString& name, const QString& otherRoot = QString())
    {
        const QString path = installStandIn(root.path() + "/elsewhere/" + name);
        auto process = std::make_unique<QProcess>();
        KovixTest::TieToThisProcess(*process);
        if (!otherRoot.isEmpty()) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("KOVIX_ROOT"), otherRoot);
            process->setProcessEnvironment(environment);
        }
        process->start(path, {QStringLiteral("--stay")});
        if (!process->waitForStarted(5000) || !waitFor([&] { return QFile::exists(path + ".started"); }))
            return false;
        running.push_back(std::move(process));
        return true;
    }

    // Runs the launcher to its end, serving our own event loop meanwhile; without a display,
    // it is started as the README lists it, with nothing but the root set.
    int runLauncher(qint64* elapsedMs = nullptr, bool withoutDisplay = false)
    {
        QProcess launcher;
        KovixTest::TieToThisProcess(launcher);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KOVIX_ROOT"), root.path());
        if (withoutDisplay) {
            for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
                environment.remove(QLatin1String(name));
        } else {
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        }
        launcher.setProcessEnvironment(environment);
        QElapsedTimer timer;
        timer.start();
        launcher.start(QStringLiteral(KOVIX_LAUNCHER), QStringList());
        if (!launcher.waitForStarted(5000) ||
            !waitFor([&] { return launcher.state() == QProcess::NotRunning; }, 15000))
            return -1;
        if (elapsedMs != nullptr)
            *elapsedMs = timer.elapsed();
        return launcher.exitStatus() == QProcess::NormalExit ? launcher.exitCode() : -1;
    }

    bool fixedQRVStarted()
    {
        QFile marker(fixedQRV() + ".started");
        if (!marker.open(QIODevice::ReadOnly))
            return false;
        startedPid = marker.readAll().trimmed().toLongLong();
        return true;
    }

    QTemporaryDir root;
    std::vector<std::unique_ptr<QProcess>> running;
    qint64 startedPid = 0;
};

} // namespace

TEST_F(QuorvelLauncherTest, RunningApplicationGetsMessageThirty)
{
    ASSERT_TRUE(runStandIn(QStringLiteral("QRV")));
    ASSERT_FALSE(installStandIn(fixedQRV()).isEmpty());
    CommunicationServer server;
    ASSERT_TRUE(server.init());
    CommunicationPortFile::write(server.port());
    QSignalSpy received(&server, &CommunicationServer::messageReceived);
    QSignalSpy removed(&server, &CommunicationServer::removeDescriptor);

    EXPECT_EQ(runLauncher(), 0);
    ASSERT_TRUE(waitFor([&] { return removed.count() > 0; }));
    ASSERT_EQ(received.count(), 1);
    EXPECT_EQ(received.at(0).at(0).toUInt(), 30u);
    // Payload length 0, not the null marker: the 22-byte frame of an empty payload.
    EXPECT_TRUE(received.at(0).at(1).toByteArray().isEmpty());
    EXPECT_FALSE(received.at(0).at(1).toByteArray().isNull());
    EXPECT_FALSE(fixedQRVStarted());
}

// Neither similar names nor a QRV of another tree run beside this one count.
TEST_F(QuorvelLauncherTest, OtherProcessesDoNotCountAndTheApplicationIsStarted)
{
    for (const char* name : {"QRVHelper", "qrv", "QRV.app"})
        ASSERT_TRUE(runStandIn(QString::fromLatin1(name))) << name;
    QTemporaryDir otherRoot;
    ASSERT_TRUE(otherRoot.isValid());
    ASSERT_TRUE(runStandIn(QStringLiteral("QRV"), otherRoot.path()));
    ASSERT_FALSE(installStandIn(fixedQRV()).isEmpty());

    EXPECT_EQ(runLauncher(), 1);
    EXPECT_TRUE(waitFor([&] { return fixedQRVStarted(); }));
}

// On a machine without a display the launcher still starts the application.
TEST_F(QuorvelLauncherTest, StartsTheApplicationWithoutADisplay)
{
    ASSERT_FALSE(installStandIn(fixedQRV()).isEmpty());
    EXPECT_EQ(runLauncher(nullptr, true), 1);
    EXPECT_TRUE(waitFor([&] { return fixedQRVStarted(); }));
}

TEST_F(QuorvelLauncherTest, NothingToStartExitsWithZero)
{
    EXPECT_EQ(runLauncher(), 0);
}

TEST_F(QuorvelLauncherTest, NoServerToTellMeansNothingSentAndZero)
{
    ASSERT_TRUE(runStandIn(QStringLiteral("QRV")));
    ASSERT_FALSE(installStandIn(fixedQRV()).isEmpty());
    qint64 elapsed = 0;
    // No port file at all.
    EXPECT_EQ(runLauncher(&elapsed), 0);
    EXPECT_LT(elapsed, 4000);

    // A port nothing listens on.
    quint16 port = 0;
    {
        CommunicationServer gone;
        ASSERT_TRUE(gone.init());
        port = gone.port();
    }
    CommunicationPortFile::write(port);
    EXPECT_EQ(runLauncher(&elapsed), 0);
    EXPECT_LT(elapsed, 4000);
    EXPECT_FALSE(fixedQRVStarted());
}

// Only the identifiers the listing call filled are looked at, and no more than 1024: what lies
// beyond in the buffer is left over, not a process.
TEST_F(QuorvelLauncherTest, ScanLooksOnlyAtTheIdentifiersTheListingFilled)
{
    ASSERT_TRUE(runStandIn(QStringLiteral("QRV")));
    const pid_t qrv = pid_t(running.back()->processId());
    const pid_t self = getpid();
    const struct
    {
        const char* what;
        size_t qrvAt;
        int filledBytes;
        bool found;
    } cases[] = {
        {"one identifier filled", 1, 4, false},
        {"two identifiers filled", 1, 8, true},
        {"part of the second identifier", 1, 7, false},
        {"nothing filled", 0, 0, false},
        {"a failed listing", 0, -1, false},
        {"the 1024th identifier", 1023, 1025 * 4, true},
        {"past the 1024th identifier", 1024, 1025 * 4, false},
    };
    for (const auto& c : cases) {
        std::vector<pid_t> pids(1025, self);
        pids[c.qrvAt] = qrv;
        EXPECT_EQ(isQRVAmong(pids.data(), c.filledBytes), c.found) << c.what;
    }
    EXPECT_TRUE(isQRVLaunched());
}
