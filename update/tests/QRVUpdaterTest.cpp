#include "QRVUpdater.h"
#include "LogCapture.h"
#include "UpdateServerFixture.h"

#include <AppSetting.h>

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

class QRVUpdaterTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The settings store lives under KOVIX_ROOT, and the default download folder under the
        // temporary folder: both inside one folder of this test program, removed at its end.
        root = new QTemporaryDir;
        setenv("KOVIX_ROOT", root->path().toLocal8Bit().constData(), 1);
        const QByteArray temporary = qgetenv("TMPDIR");
        savedTemporary = temporary.isNull() ? nullptr : new QByteArray(temporary);
        setenv("TMPDIR", root->path().toLocal8Bit().constData(), 1);
    }

    static void TearDownTestSuite()
    {
        AppSetting::drop();
        unsetenv("KOVIX_ROOT");
        if (savedTemporary != nullptr)
            setenv("TMPDIR", savedTemporary->constData(), 1);
        else
            unsetenv("TMPDIR");
        delete savedTemporary;
        savedTemporary = nullptr;
        delete root;
        root = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(fixture.start());
        fixture.writeApplicationList();
        AppSetting::instance()->setValue(QStringLiteral("UpdateFolder"),
                                         folder.path() + QStringLiteral("/downloads"));
        AppSetting::instance()->setValue(QStringLiteral("Language"), QStringLiteral("EN"));
        const QString configuration = folder.path() + QStringLiteral("/updateserver.ini");
        {
            QSettings settings(configuration, QSettings::IniFormat);
            settings.setValue(
                QStringLiteral("UpdateServer/Url"),
                QStringLiteral("ftp://kovix:secret@127.0.0.1:%1/apps").arg(fixture.server.port()));
        }
        updater = std::make_unique<QRVUpdater>(configuration);
    }

    // Sends message 24 and waits for its result; -1 when refused, -2 when no result came.
    int check(QString* version = nullptr)
    {
        QSignalSpy result(updater.get(), &QRVUpdater::latestVersionInfoResult);
        if (!updater->getLatestVersionInfos())
            return -1;
        if (!result.wait(15000))
            return -2;
        if (version != nullptr)
            *version = result.first().at(1).toString();
        return result.first().at(0).toInt();
    }

    bool changeLog(QString* title = nullptr)
    {
        QString version, t, description, changelog;
        const bool ok = updater->getChangeLog(version, t, description, changelog);
        if (title != nullptr)
            *title = t;
        return ok;
    }

    // Sends message 27 and waits for the end of the download: (result, text).
    std::pair<int, QString> download()
    {
        QSignalSpy end(updater.get(), &QRVUpdater::endOfDownload);
        updater->startDownloadLatestVersion();
        if (end.isEmpty() && !end.wait(15000))
            return {-1, QString()};
        return {end.first().at(0).toInt(), end.first().at(1).toString()};
    }

    static QTemporaryDir* root;
    static QByteArray* savedTemporary;
    QTemporaryDir folder;
    UpdateServerFixture fixture;
    std::unique_ptr<QRVUpdater> updater;
};

QTemporaryDir* QRVUpdaterTest::root = nullptr;
QByteArray* QRVUpdaterTest::savedTemporary = nullptr;

TEST_F(QRVUpdaterTest, CheckResults)
{
    QString version;
    fixture.writeVersionList({{QStringLiteral("2.8.1")}});
    EXPECT_EQ(check(&version), 1);
    EXPECT_EQ(version, QStringLiteral("2.8.1"));
    fixture.writeVersionList({{QStringLiteral("2.7.3")}});
    EXPECT_EQ(check(&version), 0);
    EXPECT_TRUE(version.isEmpty());
    fixture.writeRawVersionList("garbage");
    EXPECT_EQ(check(&version), 2);
    EXPECT_TRUE(QFile::exists(folder.path() + QStringLiteral("/downloads")));
}

TEST_F(QRVUpdaterTest, LockProtocolAcrossTheMessages)
{
    fixture.writeVersionList({{QStringLiteral("2.9.0")}});
    fixture.writeUpdateFile(QStringLiteral("2.9.0"), QByteArray(5000, 'u'));

    // 24 then 24 again at once: the second is refused and produces nothing.
    QSignalSpy result(updater.get(), &QRVUpdater::latestVersionInfoResult);
    ASSERT_TRUE(updater->getLatestVersionInfos());
    EXPECT_FALSE(updater->getLatestVersionInfos());
    ASSERT_TRUE(result.wait(15000));

    // 25 keeps the lock: 24 and 25 are refused until 26.
    EXPECT_TRUE(changeLog());
    EXPECT_EQ(check(), -1);
    EXPECT_FALSE(changeLog());
    updater->unlockUpdate(); // 26
    updater->unlockUpdate(); // a second release while free does nothing
    EXPECT_EQ(check(), 1);
    EXPECT_EQ(result.count(), 2); // the refused second 24 never answered

    // 25, 27 succeeding: still locked until 28.
    ASSERT_TRUE(changeLog());
    const auto good = download();
    EXPECT_EQ(good.first, 2);
    EXPECT_EQ(good.second, QStringLiteral("Download success. The updater will be launched."));
    EXPECT_EQ(updater->_downloadedPath, folder.path() + QStringLiteral("/downloads/Quorvel-2.9.0.dmg"));
    EXPECT_EQ(check(), -1);
    updater->unlockUpdate(); // 28
    EXPECT_EQ(check(), 1);

    // 25, 27 failing: the failure releases the lock.
    QFile::remove(fixture.server.rootPath() + QStringLiteral("/updates/Quorvel-2.9.0.dmg"));
    ASSERT_TRUE(changeLog());
    const auto bad = download();
    EXPECT_EQ(bad.first, 3);
    EXPECT_EQ(bad.second, QStringLiteral("Error downloading data"));
    EXPECT_EQ(check(), 1);
}

class QRVUpdaterLogTest : public QRVUpdaterTest
{
protected:
    void SetUp() override
    {
        log = std::make_unique<LogCapture>(); // before the server process starts
        QRVUpdaterTest::SetUp();
    }

    std::unique_ptr<LogCapture> log;
};

TEST_F(QRVUpdaterLogTest, CheckDuringADownloadStaysUnansweredAndKeepsTheLock)
{
    fixture.writeVersionList({{QStringLiteral("2.9.0")}});
    fixture.writeUpdateFile(QStringLiteral("2.9.0"), QByteArray(5000, 'u'));
    ASSERT_EQ(check(), 1);

    // 27 without 25 takes no lock; a 24 meanwhile takes it, and the busy component refuses
    // the check without an answer.
    QSignalSpy result(updater.get(), &QRVUpdater::latestVersionInfoResult);
    QSignalSpy end(updater.get(), &QRVUpdater::endOfDownload);
    updater->startDownloadLatestVersion();
    EXPECT_TRUE(updater->getLatestVersionInfos());
    ASSERT_TRUE(end.wait(15000));
    EXPECT_EQ(end.first().at(0).toInt(), 2);
    EXPECT_EQ(check(), -1); // the lock stays taken until 26 or 28
    updater->unlockUpdate();
    EXPECT_EQ(check(), 1);
    EXPECT_EQ(result.count(), 1); // only the last check answered

    const QString last =
        QStringLiteral("AutoUpdate::transferDone INFO : Finish downloading the application xml.");
    ASSERT_TRUE(log->waitFor(last, 2));
    QStringList lines;
    for (const QString& line : log->lines()) {
        if (!line.startsWith(QLatin1String("FTPFileDownloader::")) &&
            !line.startsWith(QLatin1String("VuLogger::")))
            lines << line;
    }
    const QStringList check = {
        "ControllerDaemon::messageReceived INFO : Check for QRV update.",
        "AutoUpdate::getLatestVersionInfos INFO : Start downloading the global xml.",
        "AutoUpdate::transferDone INFO : Finish downloading the global xml.",
        "AutoUpdate::transferDone INFO : Start downloading the application xml.",
        "AutoUpdate::transferDone INFO : Finish downloading the application xml.",
    };
    const QStringList expected =
        check +
        QStringList{
            "AutoUpdate::downloadLatestVersion INFO : Start downloading the update.",
            "ControllerDaemon::messageReceived INFO : Check for QRV update.",
            "AutoUpdate::getLatestVersionInfos WARNING : The Auto Update is already doing an action.",
            "AutoUpdate::transferDone INFO : Finish downloading the update.",
        } +
        check;
    EXPECT_EQ(lines.join(QLatin1Char('\n')).toStdString(), expected.join(QLatin1Char('\n')).toStdString());
    EXPECT_FALSE(log->lines().join(QLatin1Char('\n')).contains(QLatin1String("secret")));
}

TEST_F(QRVUpdaterTest, ChangeLogWithoutChosenVersionReleasesTheLock)
{
    EXPECT_FALSE(changeLog()); // no check yet
    fixture.writeVersionList({{QStringLiteral("2.7.0")}});
    EXPECT_EQ(check(), 0);
    EXPECT_FALSE(changeLog());
    EXPECT_EQ(check(), 0);
}

TEST_F(QRVUpdaterTest, ChangeLogLanguage)
{
    UpdateVersion french{QStringLiteral("2.9.0")};
    french.extra =
        QStringLiteral("<lang name=\"FR\"><titre>Quorvel en français</titre><description>d</description>"
                       "<changelog><![CDATA[c]]></changelog></lang>");
    struct LanguageCase
    {
        UpdateVersion version;
        QString language;
        bool ok;
        QString title;
    };
    const LanguageCase cases[] = {
        {french, QStringLiteral("fr"), true, QStringLiteral("Quorvel en français")},
        {{QStringLiteral("2.9.0")}, QStringLiteral("fr"), true, QStringLiteral("Quorvel 2.9.0")},
    };
    for (const LanguageCase& c : cases) {
        fixture.writeVersionList({c.version});
        AppSetting::instance()->setValue(QStringLiteral("Language"), c.language);
        ASSERT_EQ(check(), 1);
        QString title;
        EXPECT_EQ(changeLog(&title), c.ok);
        EXPECT_EQ(title, c.title);
        updater->unlockUpdate();
    }

    // No text for the language and none for "EN": refused, and the lock is free again.
    const QString noEnglish = QStringLiteral(
        "<?xml version=\"1.0\"?><versions><product><version><number>2.9.0</number><published>p</published>"
        "<platform>MAC</platform><capsule><server>ftp://kovix:secret@127.0.0.1/</server><path>/u/f.dmg</path>"
        "</capsule><dependencies/><lang name=\"DE\"><titre>t</titre><description>d</description>"
        "<changelog><![CDATA[c]]></changelog></lang></version></product></versions>");
    fixture.writeRawVersionList(noEnglish.toUtf8());
    ASSERT_EQ(check(), 1);
    EXPECT_FALSE(changeLog());
    EXPECT_EQ(check(), 1);
}

TEST_F(QRVUpdaterTest, ProgressOncePerPercentStep)
{
    QSignalSpy progress(updater.get(), &QRVUpdater::downloadProgress);
    updater->startQRVDownload(1000);
    for (qint64 done : {5, 9, 10, 500})
        updater->progressQRVDownload(done);
    ASSERT_EQ(progress.count(), 3);
    EXPECT_EQ(progress.at(0).at(0).toLongLong(), 5);
    EXPECT_EQ(progress.at(1).at(0).toLongLong(), 10);
    EXPECT_EQ(progress.at(2).at(0).toLongLong(), 500);
    EXPECT_EQ(progress.at(2).at(1).toLongLong(), 1000);
    EXPECT_EQ(progress.at(2).at(2).toInt(), 0);

    progress.clear();
    updater->startQRVDownload(0);
    updater->progressQRVDownload(100);
    EXPECT_TRUE(progress.isEmpty());
}

TEST_F(QRVUpdaterTest, EmptyUpdateFolderUsesAFolderOfItsOwn)
{
    AppSetting::instance()->setValue(QStringLiteral("UpdateFolder"), QString());
    // A folder of the old fixed name, made by somebody else beforehand, is not used.
    const QString taken = QDir::tempPath() + QStringLiteral("/KovixQuorvelUpdate");
    ASSERT_TRUE(QDir().mkpath(taken));
    fixture.writeVersionList({{QStringLiteral("2.9.0")}});
    fixture.writeUpdateFile(QStringLiteral("2.9.0"), QByteArray(100, 'u'));
    ASSERT_EQ(check(), 1);
    ASSERT_TRUE(changeLog());
    EXPECT_EQ(download().first, 2);

    const QString folder = updater->defaultDownloadFolder();
    EXPECT_TRUE(folder.startsWith(QDir::tempPath() + QStringLiteral("/KovixQuorvelUpdate-")));
    EXPECT_EQ(updater->_downloadedPath, folder + QStringLiteral("/Quorvel-2.9.0.dmg"));
    EXPECT_TRUE(QFile::exists(updater->_downloadedPath));
    // Nobody else may write there; the graphical application may read the update file.
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther |
                                                 QFileDevice::ReadOther | QFileDevice::ExeOther),
              QFileDevice::ReadOther | QFileDevice::ExeOther);
    EXPECT_TRUE(QDir(taken).isEmpty());
    updater.reset(); // the folder and the update file go with the component
    EXPECT_FALSE(QFile::exists(folder));
}

TEST_F(QRVUpdaterTest, MissingServerAddressFailsTheCheck)
{
    updater = std::make_unique<QRVUpdater>(folder.path() + QStringLiteral("/none.ini"));
    EXPECT_EQ(check(), 2);
}

} // namespace
