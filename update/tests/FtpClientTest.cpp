#include "FtpClient.h"
#include "FtpTestServer.h"

#include <QBuffer>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

std::string lines(const QStringList& list)
{
    return list.join(QLatin1Char('\n')).toStdString();
}

// Everything the client reports, one line per signal, in order.
class Recorder
{
public:
    explicit Recorder(FtpClient& ftp)
    {
        QObject::connect(&ftp, &FtpClient::stateChanged,
                         [this](int state) { events << QStringLiteral("state %1").arg(state); });
        QObject::connect(&ftp, &FtpClient::commandStarted, [this, &ftp](int id) {
            events << QStringLiteral("started %1 %2").arg(id).arg(int(ftp.currentCommand()));
        });
        QObject::connect(&ftp, &FtpClient::commandFinished, [this, &ftp](int id, bool error) {
            events << QStringLiteral("finished %1 %2 %3").arg(id).arg(int(ftp.currentCommand())).arg(error);
        });
        QObject::connect(&ftp, &FtpClient::done,
                         [this](bool error) { events << QStringLiteral("done %1").arg(error); });
        QObject::connect(&ftp, &FtpClient::rawCommandReply, [this](int code, const QString& text) {
            events << QStringLiteral("reply %1 %2").arg(code).arg(text);
        });
    }

    QStringList events;
};

class FtpClientTest : public ::testing::Test
{
protected:
    void SetUp() override { buffer.open(QIODevice::WriteOnly); }

    bool startServer(const QStringList& options = QStringList())
    {
        if (!server.start(options))
            return false;
        server.addFile(QStringLiteral("pub/update.bin"), content);
        return true;
    }

    QString id(int n) const { return QString::number(n); }

    FtpTestServer server;
    QByteArray content = QByteArray(70000, 'f');
    FtpClient ftp;
    Recorder recorder{ftp};
    QSignalSpy done{&ftp, &FtpClient::done};
    QSignalSpy progress{&ftp, &FtpClient::dataTransferProgress};
    QBuffer buffer; // where a retrieval writes
};

TEST_F(FtpClientTest, QueuedCommandsRunInOrderAndReportEachStep)
{
    ASSERT_TRUE(startServer());

    const int connect = ftp.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    const int login = ftp.login(QStringLiteral("kovix"), QStringLiteral("secret"));
    const int cd = ftp.cd(QStringLiteral("pub"));
    ftp.rawCommand(QStringLiteral("TYPE I")); // the server answers SIZE in binary mode only
    const int raw = ftp.rawCommand(QStringLiteral("SIZE update.bin"));
    const int get = ftp.get(QStringLiteral("update.bin"), &buffer);
    const int close = ftp.close();
    EXPECT_TRUE(recorder.events.isEmpty()); // nothing runs before the event loop does
    EXPECT_EQ(QList<int>({login, cd, raw, get, close}),
              QList<int>({connect + 1, connect + 2, connect + 4, connect + 5, connect + 6}));

    ASSERT_TRUE(done.wait(15000));
    const QStringList expected = {
        "started " + id(connect) + " 1",
        "state 1",
        "state 2",
        "state 3",
        "finished " + id(connect) + " 1 0",
        "started " + id(login) + " 2",
        "state 4",
        "finished " + id(login) + " 2 0",
        "started " + id(cd) + " 4",
        "finished " + id(cd) + " 4 0",
        "started " + id(raw - 1) + " 6",
        "reply 200 Type set to: Binary.",
        "finished " + id(raw - 1) + " 6 0",
        "started " + id(raw) + " 6",
        "reply 213 70000",
        "finished " + id(raw) + " 6 0",
        "started " + id(get) + " 5",
        "finished " + id(get) + " 5 0",
        "started " + id(close) + " 3",
        "state 5",
        "state 0",
        "finished " + id(close) + " 3 0",
        "done 0",
    };
    EXPECT_EQ(lines(recorder.events), lines(expected));
    EXPECT_EQ(buffer.data(), content);
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last().at(0).toLongLong(), content.size());
    EXPECT_EQ(ftp.state(), FtpClient::Unconnected);
    EXPECT_FALSE(ftp.hasPendingCommands());
}

TEST_F(FtpClientTest, FailingCommandDropsTheCommandsBehindIt)
{
    ASSERT_TRUE(startServer());
    ftp.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    ftp.login(); // anonymous
    const int cd = ftp.cd(QStringLiteral("nowhere"));
    ftp.rawCommand(QStringLiteral("NOOP"));
    ftp.close();

    ASSERT_TRUE(done.wait(15000));
    EXPECT_EQ(lines(recorder.events.mid(recorder.events.size() - 3)),
              lines({"started " + id(cd) + " 4", "finished " + id(cd) + " 4 1", "done 1"}));
    EXPECT_EQ(ftp.error(), FtpClient::UnknownError);
    EXPECT_FALSE(ftp.errorString().isEmpty());
    EXPECT_FALSE(ftp.hasPendingCommands());
    const QStringList commands = server.commands();
    EXPECT_FALSE(commands.contains(QStringLiteral("NOOP")));
    EXPECT_FALSE(commands.contains(QStringLiteral("QUIT")));
}

TEST_F(FtpClientTest, AbortEndsTheCurrentCommandAndCommandsQueuedAfterItStillRun)
{
    ASSERT_TRUE(startServer({QStringLiteral("--rate"), QStringLiteral("16384")}));
    ftp.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    ftp.login();
    const int get = ftp.get(QStringLiteral("pub/update.bin"), &buffer);
    ftp.rawCommand(QStringLiteral("NOOP")); // dropped by the abort, never started

    ASSERT_TRUE(progress.wait(15000)); // the transfer runs (slowly)
    ftp.abort();
    EXPECT_FALSE(ftp.hasPendingCommands());
    const int close = ftp.close();

    ASSERT_TRUE(done.wait(15000));
    ASSERT_EQ(done.count(), 1);
    EXPECT_TRUE(done.first().at(0).toBool());
    const int finishedGet = recorder.events.indexOf("finished " + id(get) + " 5 1");
    ASSERT_GE(finishedGet, 0) << lines(recorder.events);
    EXPECT_EQ(lines(recorder.events.mid(finishedGet)),
              lines({"finished " + id(get) + " 5 1", "started " + id(close) + " 3", "state 5", "state 0",
                     "finished " + id(close) + " 3 0", "done 1"}));
    EXPECT_LT(buffer.data().size(), content.size());
    const QStringList commands = server.commands();
    EXPECT_FALSE(commands.contains(QStringLiteral("NOOP")));
    // ABOR, then an orderly QUIT: the replies owed for the aborted retrieval do not answer it.
    EXPECT_EQ(lines(commands.mid(commands.size() - 2)), lines({"ABOR", "QUIT"}));
}

} // namespace
