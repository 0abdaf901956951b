#include "FTPFileDownloader.h"
#include "FtpTestServer.h"
#include "LogCapture.h"
#include "UnansweredListener.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using Kovix::AutoUpdateNamespace::FTPFileDownloader;

namespace {

// The first end of a transfer: (error, path).
std::pair<int, QString> firstEnd(QSignalSpy& done, int milliseconds = 15000)
{
    // wait() ignores signals that have already arrived, so the spy is looked at first. This
    // matters for a transfer that ends before downloadFile returns. The code -1 means that no end
    // came in time.
    if (done.isEmpty() && !done.wait(milliseconds))
        return {-1, QString()};
    return {done.first().at(0).toInt(), done.first().at(1).toString()};
}

class FTPFileDownloaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(local.isValid());
        content = QByteArray(70000, '\0');
        // Because 7 is odd, each run of 256 bytes holds every byte value once, carriage return and
        // line feed included, so a text-mode conversion would alter the content. The i / 256 term
        // shifts each run by one: byte 0 is 0, byte 256 is 1792 + 1, which wraps to 1. A lost or
        // swapped block therefore shows.
        for (int i = 0; i < content.size(); ++i)
            content[i] = char(i * 7 + i / 256);
    }

    // Kept out of SetUp so that a test can pass options, or start its log capture before the
    // server process exists.
    bool startServer(const QStringList& options = QStringList())
    {
        if (!server.start(options))
            return false;
        server.addFile(QStringLiteral("pub/update.bin"), content);
        return true;
    }

    QTemporaryDir local;
    FtpTestServer server;
    QByteArray content;
};

TEST_F(FTPFileDownloaderTest, SendsTheFullCommandSequenceAndWritesTheFile)
{
    ASSERT_TRUE(startServer());
    struct Login
    {
        QString user, password;
        QStringList expectedLogin;
    };
    // An empty user name turns into an anonymous login with the password anonymous@.
    const Login logins[] = {
        {QStringLiteral("kovix"),
         QStringLiteral("secret"),
         {QStringLiteral("USER kovix"), QStringLiteral("PASS secret")}},
        {QString(), QString(), {QStringLiteral("USER anonymous"), QStringLiteral("PASS anonymous@")}},
    };
    // The first run passes the local folder without a trailing slash, the second with one. Both
    // must report the same path with a single slash.
    int run = 0;
    for (const Login& login : logins) {
        SCOPED_TRACE(login.user.toStdString());
        // Starts the log afresh, so that commands() returns this run's session alone.
        QFile::remove(server.logPath());
        FTPFileDownloader downloader;
        downloader.setPort(server.port());
        QSignalSpy done(&downloader, &FTPFileDownloader::done);
        QSignalSpy size(&downloader, &FTPFileDownloader::size);
        QSignalSpy progress(&downloader, &FTPFileDownloader::progress);
        const QString folder = run++ == 0 ? local.path() : local.path() + QLatin1Char('/');
        downloader.downloadFile(QStringLiteral("127.0.0.1"), QStringLiteral("pub"), folder,
                                QStringLiteral("update.bin"), login.user, login.password);

        const auto end = firstEnd(done);
        EXPECT_EQ(end.first, 0);
        EXPECT_EQ(end.second, local.path() + QStringLiteral("/update.bin"));
        ASSERT_EQ(size.count(), 1);
        EXPECT_EQ(size.first().at(0).toLongLong(), content.size());
        ASSERT_FALSE(progress.isEmpty());
        EXPECT_EQ(progress.last().at(0).toLongLong(), content.size());
        QFile file(end.second);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), content);

        QStringList expected = login.expectedLogin;
        expected << QStringLiteral("CWD pub") << QStringLiteral("TYPE I") << QStringLiteral("SIZE update.bin")
                 << QStringLiteral("TYPE A") << QStringLiteral("TYPE I") << QStringLiteral("PASV")
                 << QStringLiteral("RETR update.bin") << QStringLiteral("QUIT");
        EXPECT_EQ(server.commands(), expected);
    }
}

TEST_F(FTPFileDownloaderTest, LogsEveryStepAndNeverThePassword)
{
    LogCapture log; // before the server process starts (see LogCapture)
    ASSERT_TRUE(startServer());
    // Lines common to both cases. downloadFile pushes all six steps before the first one is
    // popped, so the pushes come as one block. The rest depends on whether the folder change
    // succeeds, which is why this list stops at its start.
    const QStringList pushed = {
        "FTPFileDownloader::downloadFile INFO : FTP transfer is beginning...",
        "FTPFileDownloader::downloadFile INFO : Push FTP command : Open connection to the host.",
        "FTPFileDownloader::downloadFile INFO : Push FTP command : Login.",
        "FTPFileDownloader::downloadFile INFO : Push FTP command : Browse repertories.",
        "FTPFileDownloader::downloadFile INFO : Push FTP command : Get size of the file.",
        "FTPFileDownloader::downloadFile INFO : Push FTP command : Get file.",
        "FTPFileDownloader::downloadFile INFO : Push FTP command : Close connection.",
        "FTPFileDownloader::commandStarted INFO : Pop FTP command : Open connection to the host.",
        "FTPFileDownloader::stateChanged INFO : FTP current state : HostLookup",
        "FTPFileDownloader::stateChanged INFO : FTP current state : Connecting",
        "FTPFileDownloader::stateChanged INFO : FTP current state : Connected",
        "FTPFileDownloader::commandFinished INFO : FTP command finished : Open connection to the host.",
        "FTPFileDownloader::commandStarted INFO : Pop FTP command : Login.",
        "FTPFileDownloader::stateChanged INFO : FTP current state : LoggedIn",
        "FTPFileDownloader::commandFinished INFO : FTP command finished : Login.",
        "FTPFileDownloader::commandStarted INFO : Pop FTP command : Browse repertories.",
    };
    struct Case
    {
        QString folder;
        QStringList rest;
    };
    // The size step is pushed, yet no start or finish line is expected for it. After a failed
    // folder change the remaining steps are dropped, and not even the closing of the connection is
    // logged.
    const Case cases[] = {
        {QStringLiteral("pub"),
         {"FTPFileDownloader::commandFinished INFO : FTP command finished : Browse repertories.",
          "FTPFileDownloader::commandStarted INFO : Pop FTP command : Get file.",
          "FTPFileDownloader::commandFinished INFO : FTP command finished : Get file.",
          "FTPFileDownloader::commandStarted INFO : Pop FTP command : Close connection.",
          "FTPFileDownloader::stateChanged INFO : FTP current state : Closing",
          "FTPFileDownloader::stateChanged INFO : FTP current state : Unconnected",
          "FTPFileDownloader::commandFinished INFO : FTP command finished : Close connection.",
          "FTPFileDownloader::transferDone INFO : FTP transfer is finished."}},
        {QStringLiteral("nowhere"),
         {"FTPFileDownloader::commandFinished ERROR : FTP error : BROWSING_ERROR",
          "FTPFileDownloader::transferDone INFO : FTP transfer finished with an error."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        // The capture runs across both cases, so this marks where the current one begins.
        const int before = log.lines().size();
        FTPFileDownloader downloader;
        downloader.setPort(server.port());
        QSignalSpy done(&downloader, &FTPFileDownloader::done);
        downloader.downloadFile(QStringLiteral("127.0.0.1"), c.folder, local.path(),
                                QStringLiteral("update.bin"), QStringLiteral("kovix"),
                                QStringLiteral("secret"));
        ASSERT_NE(firstEnd(done).first, -1);
        // Waits for the closing line, so that the comparison does not depend on the log having
        // caught up with the signal. The two cases close with different lines, so the first cannot
        // satisfy the second's wait.
        ASSERT_TRUE(log.waitFor(c.rest.last()));
        EXPECT_EQ(log.lines().mid(before).join(QLatin1Char('\n')).toStdString(),
                  (pushed + c.rest).join(QLatin1Char('\n')).toStdString());
        EXPECT_FALSE(log.lines().join(QLatin1Char('\n')).contains(QLatin1String("secret")));
    }
}

// One way to fail and the code it must give. The name becomes part of the test's name, so it has
// to be unique and free of spaces.
struct FailureCase
{
    const char* name;
    QStringList serverOptions;
    QString user;
    QString folder;
    QString file;
    int expectedError;
};

// GoogleTest finds this by argument lookup, so it must share the namespace of FailureCase. It
// makes a failing case print by name.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class FTPFileDownloaderFailureTest : public FTPFileDownloaderTest,
                                     public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(FTPFileDownloaderFailureTest, EndsWithItsCodeAndLeavesNoFile)
{
    const FailureCase& c = GetParam();
    ASSERT_TRUE(startServer(c.serverOptions));
    FTPFileDownloader downloader;
    downloader.setPort(server.port());
    QSignalSpy done(&downloader, &FTPFileDownloader::done);
    QSignalSpy size(&downloader, &FTPFileDownloader::size);
    downloader.downloadFile(QStringLiteral("127.0.0.1"), c.folder, local.path(), c.file, c.user,
                            QStringLiteral("secret"));
    const auto end = firstEnd(done);
    EXPECT_EQ(end.first, c.expectedError);
    EXPECT_TRUE(end.second.isEmpty());
    EXPECT_FALSE(QFile::exists(local.path() + QLatin1Char('/') + c.file));
    // In this table the refused SIZE is the one row with UnknownError, so the code is enough to
    // recognise it.
    if (c.expectedError == FTPFileDownloader::UnknownError) {
        ASSERT_EQ(size.count(), 1); // the refused SIZE still reports a size, -1
        EXPECT_EQ(size.first().at(0).toLongLong(), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, FTPFileDownloaderFailureTest,
    ::testing::Values(FailureCase{"RefusedLogin",
                                  {},
                                  QStringLiteral("nobody"),
                                  QStringLiteral("pub"),
                                  QStringLiteral("update.bin"),
                                  FTPFileDownloader::LoginError},
                      FailureCase{"MissingFolder",
                                  {},
                                  QStringLiteral("kovix"),
                                  QStringLiteral("nowhere"),
                                  QStringLiteral("update.bin"),
                                  FTPFileDownloader::BrowsingError},
                      FailureCase{"MissingFile",
                                  {QStringLiteral("--size-text"), QStringLiteral("12")},
                                  QStringLiteral("kovix"),
                                  QStringLiteral("pub"),
                                  QStringLiteral("missing.bin"),
                                  FTPFileDownloader::DownloadError},
                      // The server gives the size, sends less and calls it complete.
                      FailureCase{"FileCutShort",
                                  {QStringLiteral("--cut-after"), QStringLiteral("1000")},
                                  QStringLiteral("kovix"),
                                  QStringLiteral("pub"),
                                  QStringLiteral("update.bin"),
                                  FTPFileDownloader::DownloadError},
                      FailureCase{"RefusedSize",
                                  {QStringLiteral("--refuse-size")},
                                  QStringLiteral("kovix"),
                                  QStringLiteral("pub"),
                                  QStringLiteral("update.bin"),
                                  FTPFileDownloader::UnknownError},
                      // The file came whole, but the server refused to close: the transfer fails.
                      FailureCase{"RefusedClose",
                                  {QStringLiteral("--refuse-quit")},
                                  QStringLiteral("kovix"),
                                  QStringLiteral("pub"),
                                  QStringLiteral("update.bin"),
                                  FTPFileDownloader::CloseConnectionError},
                      FailureCase{"EndlessReplyLine",
                                  {QStringLiteral("--long-cwd-reply"), QStringLiteral("10000000")},
                                  QStringLiteral("kovix"),
                                  QStringLiteral("pub"),
                                  QStringLiteral("update.bin"),
                                  FTPFileDownloader::ConnectionError}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// An answer without a usable number is not an error: the size is reported as -1 and the file still
// comes. A refused SIZE also reports -1 but ends the transfer with UnknownError.
TEST_F(FTPFileDownloaderTest, SizeReplyThatIsNoNumberGivesMinusOneAndTheTransferGoesOn)
{
    ASSERT_TRUE(startServer({QStringLiteral("--size-text"), QStringLiteral("about 70 kB")}));
    FTPFileDownloader downloader;
    downloader.setPort(server.port());
    QSignalSpy done(&downloader, &FTPFileDownloader::done);
    QSignalSpy size(&downloader, &FTPFileDownloader::size);
    downloader.downloadFile(QStringLiteral("127.0.0.1"), QStringLiteral("pub"), local.path(),
                            QStringLiteral("update.bin"), QString(), QString());
    EXPECT_EQ(firstEnd(done).first, 0);
    ASSERT_EQ(size.count(), 1);
    EXPECT_EQ(size.first().at(0).toLongLong(), -1);
}

// The time-out guards the connection only: a transfer that lasts longer still ends well.
TEST_F(FTPFileDownloaderTest, TransferLongerThanTheTimeOutEndsWell)
{
    // At 32768 bytes a second the 70000 bytes take a little over two seconds, longer than the
    // time-out of 1 set below.
    ASSERT_TRUE(startServer({QStringLiteral("--rate"), QStringLiteral("32768")}));
    FTPFileDownloader downloader;
    downloader.setPort(server.port());
    downloader.setTimeout(1);
    QSignalSpy done(&downloader, &FTPFileDownloader::done);
    downloader.downloadFile(QStringLiteral("127.0.0.1"), QStringLiteral("pub"), local.path(),
                            QStringLiteral("update.bin"), QString(), QString());
    EXPECT_EQ(firstEnd(done).first, 0);
    QFile file(local.path() + QStringLiteral("/update.bin"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), content);
    // A time-out still armed after the connection was made would add a second end.
    EXPECT_EQ(done.count(), 1);
}

// FTP commands end at a line break, so a name containing one would reach the server as two
// commands, the second being NOOP here. The code tells which step refused: the folder fails at
// browsing, while the file name fails with the code that a refused SIZE also gives, before any
// file is requested.
TEST_F(FTPFileDownloaderTest, LineBreakInAFolderOrFileNameIsRefusedBeforeItReachesTheServer)
{
    ASSERT_TRUE(startServer());
    struct Case
    {
        QString folder, file;
        int expectedError;
    };
    const Case cases[] = {
        {QStringLiteral("pub\r\nNOOP"), QStringLiteral("update.bin"), FTPFileDownloader::BrowsingError},
        {QStringLiteral("pub"), QStringLiteral("update.bin\nNOOP"), FTPFileDownloader::UnknownError},
    };
    for (const Case& c : cases) {
        FTPFileDownloader downloader;
        downloader.setPort(server.port());
        QSignalSpy done(&downloader, &FTPFileDownloader::done);
        downloader.downloadFile(QStringLiteral("127.0.0.1"), c.folder, local.path(), c.file, QString(),
                                QString());
        EXPECT_EQ(firstEnd(done).first, c.expectedError);
        EXPECT_FALSE(QFile::exists(local.path() + QLatin1Char('/') + c.file));
    }
    // The log covers both runs, and a normal transfer sends no NOOP, so any hit would come from a
    // name.
    EXPECT_FALSE(server.commands().contains(QStringLiteral("NOOP")));
}

TEST_F(FTPFileDownloaderTest, UnwritableLocalFolderFailsAtOnceWithoutTraffic)
{
    ASSERT_TRUE(startServer());
    FTPFileDownloader downloader;
    downloader.setPort(server.port());
    QSignalSpy done(&downloader, &FTPFileDownloader::done);
    downloader.downloadFile(QStringLiteral("127.0.0.1"), QStringLiteral("pub"),
                            local.path() + "/no/such/folder", QStringLiteral("update.bin"), QString(),
                            QString());
    ASSERT_EQ(done.count(), 1); // before downloadFile returned
    EXPECT_EQ(done.first().at(0).toInt(), FTPFileDownloader::LocalFileError);

    // The same object then serves a good transfer, and the server saw that one session only.
    done.clear();
    downloader.downloadFile(QStringLiteral("127.0.0.1"), QStringLiteral("pub"), local.path(),
                            QStringLiteral("update.bin"), QString(), QString());
    EXPECT_EQ(firstEnd(done).first, 0);
    const QStringList commands = server.commands();
    EXPECT_EQ(commands.filter(QRegularExpression(QStringLiteral("^USER "))).size(), 1);
    EXPECT_EQ(commands.value(0), QStringLiteral("USER anonymous"));
}

// The old file is gone even though nothing replaces it, so a caller must not count on keeping a
// previous copy. The SIZE answer of 12 lets the transfer reach the file request, which then fails.
TEST_F(FTPFileDownloaderTest, ExistingLocalFileIsRemovedEvenWhenTheTransferFails)
{
    ASSERT_TRUE(startServer({QStringLiteral("--size-text"), QStringLiteral("12")}));
    const QString path = local.path() + QStringLiteral("/missing.bin");
    {
        // The block closes the file, which flushes it to disk before the transfer starts.
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("stale");
    }
    FTPFileDownloader downloader;
    downloader.setPort(server.port());
    QSignalSpy done(&downloader, &FTPFileDownloader::done);
    downloader.downloadFile(QStringLiteral("127.0.0.1"), QStringLiteral("pub"), local.path(),
                            QStringLiteral("missing.bin"), QString(), QString());
    EXPECT_EQ(firstEnd(done).first, FTPFileDownloader::DownloadError);
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(FTPFileDownloaderTest, ServerDroppingTheLineMidTransferGivesConnectionError)
{
    // At 8192 bytes a second the file needs more than eight seconds, which leaves time to stop the
    // server after the first progress signal.
    ASSERT_TRUE(startServer({QStringLiteral("--rate"), QStringLiteral("8192")}));
    FTPFileDownloader downloader;
    downloader.setPort(server.port());
    QSignalSpy done(&downloader, &FTPFileDownloader::done);
    QSignalSpy progress(&downloader, &FTPFileDownloader::progress);
    downloader.downloadFile(QStringLiteral("127.0.0.1"), QStringLiteral("pub"), local.path(),
                            QStringLiteral("update.bin"), QString(), QString());
    ASSERT_TRUE(progress.wait(15000));
    server.stop(); // the server dies with the transfer half done
    const auto end = firstEnd(done);
    EXPECT_EQ(end.first, FTPFileDownloader::ConnectionError);
    EXPECT_FALSE(QFile::exists(local.path() + QStringLiteral("/update.bin")));
}

TEST_F(FTPFileDownloaderTest, HostThatRefusesTheConnectionGivesConnectionError)
{
    QTcpServer probe; // a port that was free a moment ago and has no listener now
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();

    FTPFileDownloader downloader;
    // A long time-out leaves the refusal itself as what ends the transfer, not the timer.
    downloader.setTimeout(60);
    downloader.setPort(port);
    QSignalSpy done(&downloader, &FTPFileDownloader::done);
    downloader.downloadFile(QStringLiteral("127.0.0.1"), QStringLiteral("pub"), local.path(),
                            QStringLiteral("update.bin"), QString(), QString());
    EXPECT_EQ(firstEnd(done).first, FTPFileDownloader::ConnectionError);
    EXPECT_FALSE(QFile::exists(local.path() + QStringLiteral("/update.bin")));
}

TEST_F(FTPFileDownloaderTest, ConnectionThatNeverCompletesEndsAtTheTimeOut)
{
    UnansweredListener host;
    ASSERT_NE(host.port(), 0);
    FTPFileDownloader downloader;
    downloader.setTimeout(1);
    downloader.setPort(host.port());
    QSignalSpy done(&downloader, &FTPFileDownloader::done);
    downloader.downloadFile(QStringLiteral("127.0.0.1"), QStringLiteral("pub"), local.path(),
                            QStringLiteral("update.bin"), QString(), QString());
    EXPECT_EQ(firstEnd(done, 10000).first, FTPFileDownloader::ConnectionError);
}

// A server that keeps the line and stops answering, from its greeting on or at a later
// command, ends the transfer at the time-out; the same object then serves the next transfer.
TEST_F(FTPFileDownloaderTest, ServerFallingSilentEndsAtTheTimeOut)
{
    ASSERT_TRUE(startServer());
    for (const char* silentAt : {"greeting", "CWD", "RETR"}) {
        SCOPED_TRACE(silentAt);
        FtpTestServer silent;
        ASSERT_TRUE(silent.start({QStringLiteral("--silent-at"), QLatin1String(silentAt)}));
        silent.addFile(QStringLiteral("pub/update.bin"), content);
        FTPFileDownloader downloader;
        downloader.setTimeout(1);
        downloader.setPort(silent.port());
        QSignalSpy done(&downloader, &FTPFileDownloader::done);
        downloader.downloadFile(QStringLiteral("127.0.0.1"), QStringLiteral("pub"), local.path(),
                                QStringLiteral("update.bin"), QString(), QString());
        EXPECT_EQ(firstEnd(done, 10000), std::make_pair(int(FTPFileDownloader::ConnectionError), QString()));
        EXPECT_FALSE(QFile::exists(local.path() + QStringLiteral("/update.bin")));

        done.clear();
        downloader.setPort(server.port());
        downloader.downloadFile(QStringLiteral("127.0.0.1"), QStringLiteral("pub"), local.path(),
                                QStringLiteral("update.bin"), QString(), QString());
        EXPECT_EQ(firstEnd(done).first, 0);
    }
}

} // namespace
