#include "AutoUpdate.h"
#include "UnansweredListener.h"
#include "UpdateServerFixture.h"
#include "VersionsXMLParser.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <utility>

using Kovix::AutoUpdateNamespace::AutoUpdate;
using Kovix::AutoUpdateNamespace::VersionDescriptor;

namespace {

// A document prologue whose entity &i; expands to gigabytes of text.
QByteArray gigabyteEntities()
{
    // Entity a holds 40 characters, and the eight entities b to i each repeat the one before ten
    // times. So b stands for 400 characters, c for 4,000 and i for 4,000,000,000, while the
    // prologue itself stays under a kilobyte.
    QByteArray prologue =
        "<?xml version=\"1.0\"?><!DOCTYPE list [<!ENTITY a \"" + QByteArray(40, 'a') + "\">";
    for (char name = 'b'; name <= 'i'; ++name) {
        const QByteArray previous = QByteArray("&") + char(name - 1) + ";";
        prologue += QByteArray("<!ENTITY ") + name + " \"" + previous.repeated(10) + "\">";
    }
    return prologue + "]>";
}

struct Comparison
{
    const char* a;
    const char* b;
    bool greater;
};

TEST(AutoUpdateVersionTest, IsGreaterVersion)
{
    const Comparison cases[] = {
        {"2.7.3", "2.7.4", true},   {"2.7.3", "2.8", true},    {"2.7.3", "2.7.3.1", true},
        {"2.7.3", "2.7.3.0", true}, {"2.7.3", "2.7.3", false}, {"2.7.3", "2.7", false},
        {"2.7.3", "2.6.9", false},  {"2.7.3", "3", true},      {"2.7.3", "2.x.9", false},
        {"2.7.3", "2.7.10", true},  {"2..3", "2.1.3", true},
    };
    for (const Comparison& c : cases)
        EXPECT_EQ(AutoUpdate::isGreaterVersion(QLatin1String(c.a), QLatin1String(c.b)), c.greater)
            << c.a << " -> " << c.b;
}

TEST(AutoUpdateVersionTest, IsGreaterVersionWithinBranch)
{
    // Here b must also stay in a's branch, and the rows fit a branch made of the first two
    // components: 2.7.1 follows 2.7, but 2.8.1 does not. A bare 2 names no such branch, so 2.7.1
    // is refused.
    const Comparison cases[] = {
        {"2.7", "2.7.1", true},   {"2.7", "2.8.1", false},   {"2.7", "2.7", false}, {"2", "2.7.1", false},
        {"2.7.3", "2.7.4", true}, {"2.7.3", "2.7.3", false}, {"2.7", "2", false},
    };
    for (const Comparison& c : cases)
        EXPECT_EQ(AutoUpdate::isGreaterVersionWithinBranch(QLatin1String(c.a), QLatin1String(c.b)), c.greater)
            << c.a << " -> " << c.b;
}

// Gives a test a running server that lists the application and a new component pointed at it.
// SetUp writes no version list, so a test that expects a choice must write one first.
class AutoUpdateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(download.isValid());
        ASSERT_TRUE(fixture.start());
        fixture.writeApplicationList();
        // The expected choices below are all measured against 2.7.3, so changing it here changes
        // which list entries qualify.
        update = std::make_unique<AutoUpdate>(QStringLiteral("Kovix Quorvel"), QStringLiteral("2.7.3"),
                                              download.path() + QStringLiteral("/folder"), QString(), 60);
        update->setServerPort(fixture.server.port());
    }

    // Runs a check to its end; returns its error code (-1: no end).
    int check()
    {
        // A new spy for each call makes first() this check's end and not an earlier one's. wait()
        // counts signals that arrive while it runs, so the end has to come from the event loop,
        // after getLatestVersionInfos has returned.
        QSignalSpy end(update.get(), &AutoUpdate::endGettingLatestVersionInfo);
        update->getLatestVersionInfos(QStringLiteral("127.0.0.1"), QStringLiteral("apps"),
                                      QStringLiteral("kovix"), QStringLiteral("secret"));
        if (!end.wait(15000))
            return -1;
        return end.first().at(0).toInt();
    }

    QString chosen()
    {
        VersionDescriptor* version = update->getLatestVersionDescriptor();
        return version != nullptr ? version->number : QString();
    }

    // Members are destroyed in reverse order, so the component goes first, while its server and
    // download folder still exist.
    QTemporaryDir download;
    UpdateServerFixture fixture;
    std::unique_ptr<AutoUpdate> update;
};

// Position in the list decides, not the highest number: 2.9.0 followed by 2.8.0 gives 2.8.0, as
// both are above 2.7.3. The WIN entry does not qualify, which leaves 2.8.0 in the third row. The
// rows share one component, so the last also shows an earlier choice being dropped.
TEST_F(AutoUpdateTest, CheckChoosesTheLastQualifyingEntryAndRemovesTheLists)
{
    struct Choice
    {
        QList<UpdateVersion> versions;
        QString expected;
    };
    const Choice choices[] = {
        {{{QStringLiteral("2.8.0")}, {QStringLiteral("2.9.0")}}, QStringLiteral("2.9.0")},
        {{{QStringLiteral("2.9.0")}, {QStringLiteral("2.8.0")}}, QStringLiteral("2.8.0")},
        {{{QStringLiteral("2.8.0"), QStringLiteral("mac")}, {QStringLiteral("2.9.0"), QStringLiteral("WIN")}},
         QStringLiteral("2.8.0")},
        {{{QStringLiteral("2.7.3")}, {QStringLiteral("2.6.0")}}, QString()},
    };
    for (const Choice& choice : choices) {
        fixture.writeVersionList(choice.versions);
        EXPECT_EQ(check(), 0);
        EXPECT_EQ(chosen(), choice.expected);
        EXPECT_EQ(update->operationState(), int(AutoUpdate::Idle));
        EXPECT_FALSE(QFile::exists(download.path() + QStringLiteral("/folder/autoupdate.xml")));
        EXPECT_FALSE(QFile::exists(download.path() + QStringLiteral("/folder/versions.xml")));
    }
}

// An application that is not listed counts as up to date: the check ends with 0 and no descriptor,
// not with an error.
TEST_F(AutoUpdateTest, ApplicationMissingFromTheListIsUpToDate)
{
    fixture.writeVersionList({{QStringLiteral("2.9.0")}});
    ASSERT_EQ(check(), 0);
    ASSERT_EQ(chosen(), QStringLiteral("2.9.0"));

    // The next check must not answer with what the first one found.
    fixture.writeApplicationList(QStringLiteral("Somebody Else"));
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(update->getLatestVersionDescriptor(), nullptr);
    EXPECT_EQ(update->operationState(), int(AutoUpdate::Idle));
}

// Each of these lists gives the same code, no descriptor and an idle component. The application
// itself is listed throughout, so despite its name the code here means an unusable version list.
TEST_F(AutoUpdateTest, BadVersionListsFailWithEight)
{
    UpdateVersion noDependencies{QStringLiteral("2.9.0")};
    noDependencies.withDependencies = false;
    UpdateVersion unnamedLang{QStringLiteral("2.9.0")};
    unnamedLang.extra = QStringLiteral("<lang><titre>t</titre><description>d</description>"
                                       "<changelog><![CDATA[c]]></changelog></lang>");
    // One incomplete entry spoils the whole list: the entry without dependencies follows a
    // complete 2.8.0, which must not be chosen either. The last two rows strain the parser itself.
    const QByteArray raw[] = {
        "this is not XML at all",
        "<?xml version=\"1.0\"?><versions version=\"2.0\"><product>" +
            UpdateServerFixture::versionElement({QStringLiteral("2.9.0")}).toUtf8() + "</product></versions>",
        "<?xml version=\"1.0\"?><catalogue><product/></catalogue>",
        "<?xml version=\"1.0\"?><versions><product></product></versions>",
        "<?xml version=\"1.0\"?><versions><product>" +
            UpdateServerFixture::versionElement({QStringLiteral("2.8.0")}).toUtf8() +
            UpdateServerFixture::versionElement(noDependencies).toUtf8() + "</product></versions>",
        "<?xml version=\"1.0\"?><versions><product>" +
            UpdateServerFixture::versionElement(unnamedLang).toUtf8() + "</product></versions>",
        QByteArray(20000, '<'),
        gigabyteEntities() +
            "<versions><product><version><number>&i;</number></version></product></versions>",
    };
    for (const QByteArray& content : raw) {
        fixture.writeRawVersionList(content);
        EXPECT_EQ(check(), int(AutoUpdate::ApplicationNotListedError)) << content.left(80).constData();
        EXPECT_EQ(update->getLatestVersionDescriptor(), nullptr);
        EXPECT_EQ(update->operationState(), int(AutoUpdate::Idle));
    }
}

// What was read before the damage decides the result. With name, server and path complete, the
// check goes on and finds 2.9.0. With the name alone the application is found but cannot be
// followed, which is an error. With no name it counts as not listed, which is 0.
TEST_F(AutoUpdateTest, DamagedApplicationListIsReadUpToTheDamage)
{
    fixture.server.addFile(QStringLiteral("apps/autoupdate.xml"),
                           "<list><name>Kovix Quorvel</name><server>" + fixture.serverUrl().toUtf8() +
                               "</server><path>quorvel</path><broken></list>");
    fixture.writeVersionList({{QStringLiteral("2.9.0")}});
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(chosen(), QStringLiteral("2.9.0"));

    fixture.server.addFile(QStringLiteral("apps/autoupdate.xml"), "<list><name>Kovix Quorvel</name><ser");
    EXPECT_EQ(check(), int(AutoUpdate::ApplicationNotListedError)); // selected, but no server or folder

    fixture.server.addFile(QStringLiteral("apps/autoupdate.xml"), QByteArray(5000, '\x01'));
    EXPECT_EQ(check(), 0); // nothing readable: the application is not listed
    EXPECT_EQ(update->getLatestVersionDescriptor(), nullptr);

    fixture.server.addFile(QStringLiteral("apps/autoupdate.xml"),
                           gigabyteEntities() + "<list><name>&i;</name><name>Kovix Quorvel</name></list>");
    EXPECT_EQ(check(), 0); // refused at the entity, before the application's name
}

// The start signal carries the size, the last progress equals that size, and the end carries the
// code and the local path, which getCapsulePath() repeats.
TEST_F(AutoUpdateTest, DownloadReportsSizeAndProgressAndTheFileGoesWithTheComponent)
{
    const QByteArray content(150000, 'q');
    fixture.writeVersionList({{QStringLiteral("2.9.0")}});
    fixture.writeUpdateFile(QStringLiteral("2.9.0"), content);
    ASSERT_EQ(check(), 0);

    QSignalSpy start(update.get(), &AutoUpdate::startDownloadingLatestVersion);
    QSignalSpy progress(update.get(), &AutoUpdate::progress);
    QSignalSpy end(update.get(), &AutoUpdate::endDownloadingLatestVersion);
    update->downloadLatestVersion();
    ASSERT_TRUE(end.wait(15000));
    EXPECT_EQ(end.first().at(0).toInt(), 0);
    const QString path = end.first().at(1).toString();
    EXPECT_EQ(path, download.path() + QStringLiteral("/folder/Quorvel-2.9.0.dmg"));
    EXPECT_EQ(update->getCapsulePath(), path);
    ASSERT_EQ(start.count(), 1);
    EXPECT_EQ(start.first().at(0).toLongLong(), content.size());
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last().at(0).toLongLong(), content.size());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), content);
    file.close();
    EXPECT_EQ(update->operationState(), int(AutoUpdate::Idle));

    // Destroying the component deletes the downloaded file, so a caller has to finish with it
    // before then.
    update.reset();
    EXPECT_FALSE(QFile::exists(path));
}

// An update file at the server's root is fetched from "/", one named without a folder from the
// folder the login lands in; neither sends a folder change without a folder, which a strict
// server refuses.
TEST_F(AutoUpdateTest, UpdateFileWithoutAFolderOfItsOwnIsFetched)
{
    const struct
    {
        const char* capsulePath;
        const char* folderChange;
    } cases[] = {{"/Quorvel-2.9.0.dmg", "CWD /"}, {"Quorvel-2.9.0.dmg", "CWD ."}};
    fixture.server.addFile(QStringLiteral("Quorvel-2.9.0.dmg"), QByteArray("at the root"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capsulePath);
        UpdateVersion version(QStringLiteral("2.9.0"));
        version.capsulePath = QLatin1String(c.capsulePath);
        fixture.writeVersionList({version});
        ASSERT_EQ(check(), 0);

        // The check above sent folder changes of its own. Without this removal, a CWD found below
        // might not be the download's.
        QFile::remove(fixture.server.logPath());
        QSignalSpy end(update.get(), &AutoUpdate::endDownloadingLatestVersion);
        update->downloadLatestVersion();
        ASSERT_TRUE(end.wait(15000));
        EXPECT_EQ(end.first().at(0).toInt(), 0);
        EXPECT_EQ(end.first().at(1).toString(),
                  download.path() + QStringLiteral("/folder/Quorvel-2.9.0.dmg"));
        EXPECT_TRUE(fixture.server.commands().contains(QLatin1String(c.folderChange)))
            << fixture.server.commands().join(QLatin1Char('\n')).toStdString();
    }
}

// 2.7.0 is below 2.7.3, so nothing is chosen. The end is emitted before downloadLatestVersion
// returns, hence the count without a wait.
TEST_F(AutoUpdateTest, DownloadWithNothingNewerEndsWithNine)
{
    fixture.writeVersionList({{QStringLiteral("2.7.0")}});
    ASSERT_EQ(check(), 0);
    QSignalSpy end(update.get(), &AutoUpdate::endDownloadingLatestVersion);
    update->downloadLatestVersion();
    ASSERT_EQ(end.count(), 1);
    EXPECT_EQ(end.first().at(0).toInt(), int(AutoUpdate::NothingToDownloadError));
    EXPECT_EQ(update->operationState(), int(AutoUpdate::Idle));
}

// No event loop runs between the three calls, so the first is still under way when the others
// arrive. A refused call emits neither start nor end.
TEST_F(AutoUpdateTest, SecondOperationWhileBusyIsRefusedSilently)
{
    fixture.writeVersionList({{QStringLiteral("2.9.0")}});
    QSignalSpy started(update.get(), &AutoUpdate::startGettingLatestVersionInfo);
    QSignalSpy end(update.get(), &AutoUpdate::endGettingLatestVersionInfo);
    QSignalSpy download(update.get(), &AutoUpdate::endDownloadingLatestVersion);
    update->getLatestVersionInfos(QStringLiteral("127.0.0.1"), QStringLiteral("apps"), QString(), QString());
    update->getLatestVersionInfos(QStringLiteral("127.0.0.1"), QStringLiteral("apps"), QString(), QString());
    update->downloadLatestVersion();
    ASSERT_TRUE(end.wait(15000));
    EXPECT_EQ(started.count(), 1);

    // A second check, once idle, runs as usual; the refused calls have left no trace by its end.
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(started.count(), 2);
    EXPECT_EQ(end.count(), 2);
    EXPECT_EQ(download.count(), 0);
    // A full check logs in twice, once for each list, so two checks make four USER commands. A
    // refused call reaching the server would add more.
    EXPECT_EQ(fixture.server.commands().filter(QRegularExpression(QStringLiteral("^USER "))).size(), 4);
}

// The recorder reads the state inside the end signal itself, where a receiver would start its next
// operation. Three checks and two downloads make five entries.
TEST_F(AutoUpdateTest, EveryEndFindsTheComponentIdleSoThatTheReceiverMayGoOn)
{
    QList<int> states;
    const auto record = [this, &states] { states << update->operationState(); };
    QObject::connect(update.get(), &AutoUpdate::endGettingLatestVersionInfo, record);
    QObject::connect(update.get(), &AutoUpdate::endDownloadingLatestVersion, record);

    fixture.writeRawVersionList("garbage");
    EXPECT_EQ(check(), int(AutoUpdate::ApplicationNotListedError));
    fixture.server.addFile(QStringLiteral("apps/autoupdate.xml"), "<name>Kovix Quorvel</name>");
    EXPECT_EQ(check(), int(AutoUpdate::ApplicationNotListedError));
    fixture.writeApplicationList();
    fixture.writeVersionList({{QStringLiteral("2.9.0")}});
    EXPECT_EQ(check(), 0);
    QSignalSpy download(update.get(), &AutoUpdate::endDownloadingLatestVersion);
    update->downloadLatestVersion(); // the server has no update folder
    ASSERT_TRUE(download.wait(15000));
    EXPECT_EQ(download.first().at(0).toInt(), 5);
    // This end comes before the call returns, so no wait is needed.
    update->downloadLatestVersion(); // nothing chosen any more
    EXPECT_EQ(download.count(), 2);
    EXPECT_EQ(download.last().at(0).toInt(), int(AutoUpdate::NothingToDownloadError));
    EXPECT_EQ(states, QList<int>(5, AutoUpdate::Idle));

    // A check started from the end of a failed one runs.
    fixture.writeRawVersionList("garbage");
    QSignalSpy started(update.get(), &AutoUpdate::startGettingLatestVersionInfo);
    QSignalSpy end(update.get(), &AutoUpdate::endGettingLatestVersionInfo);
    // Lets the handler restart the check once; otherwise every end would start another.
    bool again = true;
    QObject::connect(update.get(), &AutoUpdate::endGettingLatestVersionInfo, [&](int) {
        if (!std::exchange(again, false))
            return;
        fixture.writeVersionList({{QStringLiteral("2.9.0")}});
        update->getLatestVersionInfos(QStringLiteral("127.0.0.1"), QStringLiteral("apps"), QString(),
                                      QString());
    });
    // The handler was connected before the spy inside check(), so it runs first. The check it
    // starts finishes later, from the event loop, so check() still returns the failed one's code.
    EXPECT_EQ(check(), int(AutoUpdate::ApplicationNotListedError));
    ASSERT_TRUE(end.count() == 2 || end.wait(15000));
    EXPECT_EQ(started.count(), 2);
    EXPECT_EQ(end.last().at(0).toInt(), 0);
    EXPECT_EQ(chosen(), QStringLiteral("2.9.0"));
}

TEST_F(AutoUpdateTest, CheckStartedFromTheEndOfARefusedConnectionIsNotEndedByItsEcho)
{
    QTcpServer probe; // a port that was free a moment ago and has no listener now
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    update->setServerPort(probe.serverPort());
    probe.close();
    fixture.writeVersionList({{QStringLiteral("2.9.0")}});

    // The refused connection ends the transfer twice (the line going down, then the client's
    // own end); the retry, started from the first end, must not be ended by the second.
    QSignalSpy end(update.get(), &AutoUpdate::endGettingLatestVersionInfo);
    bool retry = true;
    QObject::connect(update.get(), &AutoUpdate::endGettingLatestVersionInfo, [&](int) {
        if (!std::exchange(retry, false))
            return;
        update->setServerPort(fixture.server.port());
        update->getLatestVersionInfos(QStringLiteral("127.0.0.1"), QStringLiteral("apps"), QString(),
                                      QString());
    });
    update->getLatestVersionInfos(QStringLiteral("127.0.0.1"), QStringLiteral("apps"), QString(), QString());
    // Stops at two ends, or once 15 seconds pass without a new one, so a lost end fails the test
    // instead of hanging it.
    while (end.count() < 2 && end.wait(15000)) {
    }
    ASSERT_EQ(end.count(), 2);
    EXPECT_EQ(end.at(0).at(0).toInt(), 2);
    // An echo taken for the retry's end would show here as an error code.
    EXPECT_EQ(end.at(1).at(0).toInt(), 0);
    EXPECT_EQ(chosen(), QStringLiteral("2.9.0"));
}

// Every downloader the component makes has its time-out: a host that never completes the
// connection, or a server that never greets, ends each check with the connection error, and
// the next check runs.
TEST_F(AutoUpdateTest, CheckAgainstAHostThatNeverAnswersEndsAtTheTimeOut)
{
    UnansweredListener unanswered;
    ASSERT_NE(unanswered.port(), 0);
    FtpTestServer silent;
    ASSERT_TRUE(silent.start({QStringLiteral("--silent-at"), QStringLiteral("greeting")}));
    for (const quint16 port : {unanswered.port(), silent.port()}) {
        AutoUpdate quick(QStringLiteral("Kovix Quorvel"), QStringLiteral("2.7.3"), download.path(), QString(),
                         1);
        quick.setServerPort(port);
        QSignalSpy started(&quick, &AutoUpdate::startGettingLatestVersionInfo);
        QSignalSpy end(&quick, &AutoUpdate::endGettingLatestVersionInfo);
        for (int n = 1; n <= 2; ++n) {
            quick.getLatestVersionInfos(QStringLiteral("127.0.0.1"), QStringLiteral("apps"), QString(),
                                        QString());
            ASSERT_TRUE(end.count() == n || end.wait(10000)) << port << " check " << n;
            EXPECT_EQ(end.last().at(0).toInt(), 2);
        }
        EXPECT_EQ(started.count(), 2);
    }
}

TEST_F(AutoUpdateTest, UnreachableServerEndsTheCheckWithItsCode)
{
    fixture.server.stop();
    EXPECT_EQ(check(), 2);
    EXPECT_EQ(update->operationState(), int(AutoUpdate::Idle));
}

} // namespace
