// The daemon against its real peers: an alert raised on a simulated drive reaches the local
// HTTPS mail service through the poller and the mail sender, and the update messages of the
// link reach a real FTP server.
#include "AlertPoller.h"
#include "CommunicationMessageType.h"
#include "DaemonLogFixture.h"
#include "MailTestService.h"
#include "UpdateServerFixture.h"

#include <HandOff.h>
#include <KovixSim/SimulatedDrive.h>
#include <KovixTestPeer.h>

#include <QRandomGenerator>
#include <QResource>
#include <QSettings>

namespace {

const auto* const Framework = ::testing::AddGlobalTestEnvironment(new FrameworkEnvironment);

bool RunTool(const QString& program, const QStringList& arguments, QString* output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    KovixTest::TieToThisProcess(process);
    process.start(program, arguments);
    const bool ok = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
                    process.exitCode() == 0;
    if (output != nullptr)
        *output = QString::fromLocal8Bit(process.readAll());
    return ok;
}

// The fields of a form body, each value decoded.
QMap<QString, QByteArray> FormFields(const QByteArray& body)
{
    QMap<QString, QByteArray> fields;
    for (const QByteArray& item : body.split('&')) {
        const qsizetype equals = item.indexOf('=');
        QByteArray value = item.mid(equals + 1);
        fields.insert(QString::fromLatin1(item.left(equals)),
                      QByteArray::fromPercentEncoding(value.replace('+', ' ')));
    }
    return fields;
}

// The mail service as the daemon reaches it: port 443 of a loopback address of its own, and
// the daemon's mail resources built at test time for it.
class MailChain : public DaemonLogLines
{
protected:
    void SetUp() override
    {
        DaemonLogLines::SetUp();
        // The certificates and keys the mail tests share in this run, when ctest made them.
        if (qEnvironmentVariableIsEmpty("KOVIX_MAIL_TEST_PKI"))
            qputenv("KOVIX_MAIL_TEST_PKI", KOVIX_MAIL_TEST_SHARED_PKI);
    }
    void TearDown() override
    {
        DaemonLogLines::TearDown();
        if (!_resources.isEmpty())
            QResource::unregisterResource(_resources);
        _service.reset();
    }

    // Starts the service with a certificate for its address; false when it cannot listen,
    // with _unprivileged set when port 443 is not ours to take.
    bool startService(const QStringList& arguments = QStringList())
    {
        for (int attempt = 0; attempt < 8; ++attempt) {
            QRandomGenerator* random = QRandomGenerator::global();
            _host = QStringLiteral("127.%1.%2.%3")
                        .arg(random->bounded(1, 255))
                        .arg(random->bounded(0, 256))
                        .arg(random->bounded(1, 255));
            if (!makeServerCertificate())
                return false;
            MailTestService::Options options;
            options.host = _host;
            options.port = 443;
            options.certificate = _dir.filePath(QStringLiteral("server.pem"));
            options.key = _dir.filePath(QStringLiteral("server.key"));
            options.arguments = arguments;
            _service = std::make_unique<MailTestService>();
            if (_service->start(options))
                return true;
            _error = _service->error();
            if (_error.contains(QLatin1String("Permission denied"))) {
                _unprivileged = true;
                return false;
            }
            // Another run holds that address: take another.
        }
        return false;
    }

    // The HTTPS certificate of the service's address, signed by the test CA.
    bool makeServerCertificate()
    {
        const QString openssl = QStringLiteral("/usr/bin/openssl");
        QFile extensions(_dir.filePath(QStringLiteral("server.ext")));
        if (!extensions.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        extensions.write(
            QStringLiteral("subjectAltName=IP:%1\nbasicConstraints=CA:FALSE\n").arg(_host).toLatin1());
        extensions.close();
        const bool ok =
            RunTool(openssl,
                    {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                     "/CN=" + _host, "-keyout", _dir.filePath("server.key"), "-out",
                     _dir.filePath("server.csr")},
                    &_error) &&
            RunTool(openssl,
                    {"x509", "-req", "-in", _dir.filePath("server.csr"), "-CA", mailTestPki("ca.pem"),
                     "-CAkey", mailTestPki("ca.key"), "-set_serial",
                     QString::number(QRandomGenerator::global()->bounded(1, 1 << 30)), "-days", "2",
                     "-extfile", _dir.filePath("server.ext"), "-out", _dir.filePath("server.pem")},
                    &_error);
        return ok;
    }

    // The daemon's ":/manager/..." resources for this service: its key's certificate, the
    // bundle of roots and the two URLs, written as an administrator would (with blanks around
    // them and a line more).
    bool registerMailResources()
    {
        const QString mailConfiguration =
            QStringLiteral("  https://%1/email_das/ \n\thttps://%1/email_das/Auth\t\n"
                           "https://%1/not/read\n")
                .arg(_host);
        QFile configuration(_dir.filePath(QStringLiteral("mail.cfg")));
        QFile list(_dir.filePath(QStringLiteral("manager.qrc")));
        if (!configuration.open(QIODevice::WriteOnly) || !list.open(QIODevice::WriteOnly))
            return false;
        configuration.write(mailConfiguration.toLatin1());
        configuration.close();
        list.write(QStringLiteral("<RCC><qresource prefix=\"/manager\">"
                                  "<file alias=\"nosmtp.pem\">%1</file>"
                                  "<file alias=\"ca-bundle.crt\">%2</file>"
                                  "<file alias=\"mail.cfg\">%3</file>"
                                  "</qresource></RCC>\n")
                       .arg(mailTestPki(QStringLiteral("service.pem")),
                            mailTestPki(QStringLiteral("bundle.pem")), configuration.fileName())
                       .toUtf8());
        list.close();
        const QString binary = _dir.filePath(QStringLiteral("manager.rcc"));
        if (!RunTool(QStringLiteral(KOVIX_RCC), {"--binary", list.fileName(), "-o", binary}, &_error))
            return false;
        if (!QResource::registerResource(binary))
            return false;
        _resources = binary;
        return true;
    }

    // Service up and resources in place, or the reason why the test cannot run.
    void prepare(const QStringList& serviceArguments = QStringList())
    {
        ASSERT_TRUE(_dir.isValid());
        if (!startService(serviceArguments)) {
            if (_unprivileged)
                GTEST_SKIP() << "port 443 needs the right to bind a privileged port: "
                             << _error.toStdString();
            FAIL() << _error.toStdString();
        }
        ASSERT_TRUE(registerMailResources()) << _error.toStdString();
    }

    // The sender's lines, in order.
    QStringList senderLines() const
    {
        QStringList result;
        for (const QString& line : lines())
            if (line.startsWith(QLatin1String("EmailSender INFO : ")))
                result << line.mid(19);
        return result;
    }

    // Mails begun, and mails ended (sent or failed), as the sender logged them.
    int mailsBegun() const
    {
        return senderLines().filter(QStringLiteral("Send test mail server request")).size();
    }
    int mailsEnded() const
    {
        const QStringList logged = senderLines();
        return logged.filter(QStringLiteral("Second mail server response = ")).size() +
               logged.filter(QStringLiteral("Error with")).size();
    }

    // Second requests that reached the service for that device identifier.
    int secondRequestsFor(const QByteArray& mac) const
    {
        int count = 0;
        for (int n = 1;; ++n) {
            const QByteArray body = _service->secondBody(n);
            if (body.isEmpty())
                return count;
            count += FormFields(body).value(QStringLiteral("mac")) == mac ? 1 : 0;
        }
    }

    QTemporaryDir _dir;
    QString _host;
    QString _error;
    QString _resources;
    bool _unprivileged = false;
    std::unique_ptr<MailTestService> _service;
};

TEST_F(MailChain, AlertMailReachesTheService)
{
    prepare();
    if (IsSkipped() || HasFatalFailure())
        return;
    settings()->setValue(QStringLiteral("KVXDV001/Mail1"), QStringLiteral("ops@example.com"));
    settings()->setValue(QStringLiteral("KVXDV001/Mail3"), QStringLiteral("desk@example.com"));
    settings()->setValue(QStringLiteral("LanguageFull"), QStringLiteral("English"));
    // Overheating when it is plugged in: the alert poller's first poll mails it.
    start(1, KOVIX_DAEMON_TEST_HARDWARE, [] { drive("duvo")->setAlert("temperature", true); });

    ASSERT_TRUE(waitForLine(QStringLiteral("EmailSender INFO : Second mail server response = 200.")))
        << lines().join('\n').toStdString();
    const QStringList requests = _service->requests();
    ASSERT_EQ(requests.size(), 3) << ::lines(requests);
    EXPECT_EQ(requests.at(0), QStringLiteral("/email_das/ application/x-www-form-urlencoded 0"));
    EXPECT_EQ(requests.at(1), QStringLiteral("/email_das/Auth application/x-www-form-urlencoded 550"));
    EXPECT_TRUE(
        requests.at(2).startsWith(QLatin1String("/email_das/Send application/x-www-form-urlencoded ")))
        << requests.at(2).toStdString();

    // The mail as the service received it.
    const QMap<QString, QByteArray> fields = FormFields(_service->secondBody(1));
    EXPECT_EQ(fields.value("mac"), QByteArray("0000KVXDV001"));
    EXPECT_EQ(fields.value("to"), QByteArray("ops@example.com^English;desk@example.com^English"));
    EXPECT_EQ(fields.value("event_id"), QByteArray("QRV.Alert"));
    EXPECT_EQ(fields.value("hostname"), QByteArray("Kovix Quorvel"));
    EXPECT_EQ(fields.value("product_name"), QByteArray("Duvo USB 3.0"));
    EXPECT_EQ(fields.value("event_params").toStdString(),
              "{ \"hostname\" : \"Kovix Quorvel\", \"product_name\" : \"Duvo USB\",\"disk1\": \"OK\","
              "\"disk2\": \"OK\",\"fan\" : \"OK\",\"temperature\" : \"Overheating\","
              "\"RAID1_state\" : \"Operational\"}");

    // The two URLs of the configuration, in their order, without their blanks.
    const QStringList logged = senderLines();
    ASSERT_EQ(logged.size(), 7) << ::lines(logged);
    EXPECT_EQ(
        logged.mid(0, 5),
        QStringList({QStringLiteral("Send test mail server request : https://%1/email_das/").arg(_host),
                     QStringLiteral("Test mail server response = 200."),
                     QStringLiteral("Send first mail server request : https://%1/email_das/Auth").arg(_host),
                     QStringLiteral("First mail server response = 200."),
                     QStringLiteral("Send second mail server request")}));
    EXPECT_TRUE(logged.at(5).startsWith(QLatin1String("Mail request content : salt=&hash=&auth_time=")))
        << logged.at(5).toStdString();
    EXPECT_EQ(logged.at(6), QStringLiteral("Second mail server response = 200."));
}

// Every alert poller hears every result: one drive's failed mail makes the other drive's
// poller mail its state too, and the successes that follow quiet both.
TEST_F(MailChain, FailedMailMakesEveryPollerSendAgainUntilASuccess)
{
    prepare({QStringLiteral("--fail-first"), QStringLiteral("1")});
    if (IsSkipped() || HasFatalFailure())
        return;
    for (const char* serial : {"KVXDV001", "KVXQL001"})
        settings()->setValue(QLatin1String(serial) + QStringLiteral("/Mail1"),
                             QStringLiteral("ops@example.com"));
    // The Quillo with a RAID 1 and alerts of its own.
    start(2, KOVIX_DAEMON_TEST_HARDWARE, [] {
        drive("quillo")->change([](KovixSim::DriveState& s) {
            s.capabilities |= KovixSim::CapabilityAlert | KovixSim::CapabilityRAID;
            s.temperatureAlertSupported = s.raidAlertSupported = true;
            s.raidPresent = true;
            s.raidSlots = 2;
            s.raidVolumes = {{1, 0, "RAID1", {1, 1}}};
        });
        ASSERT_TRUE(KovixSim::Simulation::instance().attach("quillo"));
    });

    // Both pollers again, polling often.
    LinkClient& client = connectClient();
    for (const char* serial : {"KVXDV001", "KVXQL001"}) {
        AlertPoller* poller = manager(serial)->_alertPoller;
        ASSERT_NE(poller, nullptr) << serial;
        client.send(CMT_STOP_ALERT_POLLING, payload(QString::fromLatin1(serial)));
        ASSERT_TRUE(LinkClient::waitFor([&] { return !poller->isRunning(); })) << serial;
        HandOff::take(poller); // its thread has ended
        poller->_pollInterval = 100;
        client.send(CMT_START_ALERT_POLLING, payload(QString::fromLatin1(serial)));
    }
    client.send(CMT_STOP_BUTTON_POLLING, payload(QStringLiteral("KVXDV001")));

    // The Duvo's mail fails; the Quillo, which has nothing new, mails too.
    drive("duvo")->setAlert("temperature", true);
    ASSERT_TRUE(
        waitForLine(QStringLiteral("EmailSender INFO : Error with Verify : The last mail request will be "
                                   "cancelled .")));
    ASSERT_TRUE(LinkClient::waitFor([&] { return secondRequestsFor("0000KVXQL001") > 0; }))
        << ::lines(senderLines());

    // Quiet at last: every mail begun has ended, and a few more polls of both drives begin none.
    auto quiet = [&] {
        const int begun = mailsBegun();
        if (mailsEnded() != begun)
            return false;
        const unsigned duvo = drive("duvo")->requestCount();
        const unsigned quillo = drive("quillo")->requestCount();
        return LinkClient::waitFor([&] {
                   return drive("duvo")->requestCount() >= duvo + 9 &&
                          drive("quillo")->requestCount() >= quillo + 9;
               }) &&
               mailsBegun() == begun && mailsEnded() == begun;
    };
    ASSERT_TRUE(LinkClient::waitFor(quiet, 30000)) << ::lines(senderLines());
    EXPECT_GE(secondRequestsFor("0000KVXDV001"), 1);
}

// The update messages through the dispatcher against a real FTP server, named by the bundle's
// update server address.
class UpdateChain : public DaemonLogLines
{
protected:
    void SetUp() override
    {
        DaemonLogLines::SetUp();
        settings()->setValue(QStringLiteral("UpdateFolder"), downloads());
        settings()->setValue(QStringLiteral("Language"), QStringLiteral("EN"));
    }
    void TearDown() override
    {
        DaemonLogLines::TearDown();
        QFile::remove(configurationPath());
    }

    static QString configurationPath()
    {
        return QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/updateserver.ini");
    }

    QString downloads() const { return _root.path() + QStringLiteral("/downloads"); }

    // The server with a newer version and its update file; the daemon pointed at it.
    void serve(const QByteArray& update, const QStringList& options = QStringList())
    {
        ASSERT_TRUE(_update.start(options));
        _update.writeApplicationList();
        _update.writeVersionList({{QStringLiteral("2.9.0")}});
        _update.writeUpdateFile(QStringLiteral("2.9.0"), update);
        QSettings configuration(configurationPath(), QSettings::IniFormat);
        configuration.setValue(
            QStringLiteral("UpdateServer/Url"),
            QStringLiteral("ftp://kovix:secret@127.0.0.1:%1/apps").arg(_update.server.port()));
    }

    // Message 24 and its broadcast: (error, version).
    static std::pair<bool, QString> check(LinkClient& client)
    {
        client.send(CMT_CHECK_QRV_VERSION);
        LinkClient::Message message;
        if (!client.take(CMT_CHECK_QRV_VERSION, &message))
            return {true, QStringLiteral("no answer")};
        PayloadReader in(message.payload);
        bool error = true;
        QString version;
        in >> error >> version;
        return {error, version};
    }

    struct Progress
    {
        qint64 done = -1;
        qint64 total = -1;
        QString text;
        qint32 stage = -1;
    };

    static Progress ReadProgress(const QByteArray& payload)
    {
        PayloadReader in(payload);
        Progress progress;
        in >> progress.done >> progress.total >> progress.text >> progress.stage;
        return progress;
    }

    // Every message 27 received so far, in order.
    static QList<Progress> takeProgress(LinkClient& client)
    {
        QList<Progress> result;
        LinkClient::Message message;
        while (client.take(CMT_DOWNLOAD_QRV_UPDATE, &message, nullptr, 0))
            result << ReadProgress(message.payload);
        return result;
    }

    // A round trip: every broadcast made before it has arrived.
    static bool settled(LinkClient& client)
    {
        client.send(CMT_DATA_VERSION);
        return client.take(CMT_DATA_VERSION);
    }

    UpdateServerFixture _update;
};

TEST_F(UpdateChain, NewerVersionChangeLogAndDownload)
{
    QByteArray update;
    for (int i = 0; i < 200000; ++i)
        update.append(char('a' + i % 26));
    ASSERT_NO_FATAL_FAILURE(serve(update));
    start();
    LinkClient& client = connectClient();
    const QString file = downloads() + QStringLiteral("/Quorvel-2.9.0.dmg");

    // The second download asks for no change log; the link's download signals stay connected once.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(check(client), std::make_pair(false, QStringLiteral("2.9.0")));
        if (round == 1) {
            client.send(CMT_GET_CHANGELOG);
            LinkClient::Message message;
            ASSERT_TRUE(client.take(CMT_GET_CHANGELOG, &message));
            PayloadReader in(message.payload);
            QString version, title, description, changelog;
            in >> version >> title >> description >> changelog;
            EXPECT_EQ(QStringList({version, title, description, changelog}),
                      QStringList({"2.9.0", "Quorvel 2.9.0", "Fixes", "- faster"}));
        }

        client.send(CMT_DOWNLOAD_QRV_UPDATE);
        LinkClient::Message end;
        ASSERT_TRUE(client.take(CMT_END_QRV_UPDATE, &end));
        PayloadReader in(end.payload);
        QString text;
        in >> text;
        EXPECT_EQ(text, QStringLiteral("Download success. The updater will be launched."));
        ASSERT_TRUE(settled(client));
        EXPECT_EQ(client.count(CMT_END_QRV_UPDATE), 0);
        const QList<Progress> progress = takeProgress(client);
        ASSERT_FALSE(progress.isEmpty());
        for (int i = 0; i < progress.size(); ++i) {
            EXPECT_EQ(progress[i].total, update.size()) << i;
            EXPECT_EQ(progress[i].text, QStringLiteral("Downloading...")) << i;
            EXPECT_EQ(progress[i].stage, 0) << i;
            if (i > 0) {
                EXPECT_GT(progress[i].done, progress[i - 1].done) << i;
            }
        }
        EXPECT_EQ(progress.last().done, update.size());

        QFile downloaded(file);
        ASSERT_TRUE(downloaded.open(QIODevice::ReadOnly));
        EXPECT_TRUE(downloaded.readAll() == update);

        // The end: the installer's path is logged, and the update lock is free again.
        client.send(CMT_END_QRV_UPDATE);
        EXPECT_TRUE(
            waitForLine(QStringLiteral("ControllerDaemon::messageReceived : CMT_END_QRV_UPDATE INFO : "
                                       "Running installer from \"%1\".")
                            .arg(file)));
    }
}

// A second download request while one runs is refused and leaves the running download's
// progress going, one broadcast per step, to the end.
TEST_F(UpdateChain, SecondDownloadRequestLeavesTheProgressGoing)
{
    ASSERT_NO_FATAL_FAILURE(
        serve(QByteArray(32768, 'u'), {QStringLiteral("--rate"), QStringLiteral("16384")}));
    start();
    LinkClient& client = connectClient();
    EXPECT_EQ(check(client), std::make_pair(false, QStringLiteral("2.9.0")));

    client.send(CMT_DOWNLOAD_QRV_UPDATE);
    LinkClient::Message message;
    ASSERT_TRUE(client.take(CMT_DOWNLOAD_QRV_UPDATE, &message));
    const Progress first = ReadProgress(message.payload);
    ASSERT_LT(first.done, first.total);
    client.send(CMT_DOWNLOAD_QRV_UPDATE);
    ASSERT_TRUE(waitForLine(QStringLiteral("AutoUpdate::downloadLatestVersion WARNING : The Auto Update is "
                                           "already doing an action.")));

    ASSERT_TRUE(client.take(CMT_END_QRV_UPDATE));
    ASSERT_TRUE(settled(client));
    const QList<Progress> rest = takeProgress(client);
    ASSERT_FALSE(rest.isEmpty());
    qint64 done = first.done;
    for (const Progress& step : rest) {
        EXPECT_GT(step.done, done);
        EXPECT_EQ(step.total, first.total);
        done = step.done;
    }
    EXPECT_EQ(done, first.total);
}

TEST_F(UpdateChain, ServerDroppingTheLineMidTransfer)
{
    ASSERT_NO_FATAL_FAILURE(
        serve(QByteArray(65536, 'u'), {QStringLiteral("--rate"), QStringLiteral("8192")}));
    start();
    LinkClient& client = connectClient();
    EXPECT_EQ(check(client), std::make_pair(false, QStringLiteral("2.9.0")));
    client.send(CMT_GET_CHANGELOG);
    ASSERT_TRUE(client.take(CMT_GET_CHANGELOG));

    client.send(CMT_DOWNLOAD_QRV_UPDATE);
    LinkClient::Message message;
    ASSERT_TRUE(client.take(CMT_DOWNLOAD_QRV_UPDATE, &message));
    const Progress first = ReadProgress(message.payload);
    ASSERT_LT(first.done, first.total);
    _update.server.stop(); // the server dies with the transfer under way

    ASSERT_TRUE(client.take(CMT_DOWNLOAD_QRV_UPDATE, &message,
                            [](const QByteArray& payload) { return ReadProgress(payload).stage != 0; }));
    const Progress failed = ReadProgress(message.payload);
    EXPECT_EQ(failed.done, 0);
    EXPECT_EQ(failed.total, 0);
    EXPECT_EQ(failed.text, QStringLiteral("Error downloading data"));
    EXPECT_EQ(failed.stage, 3);
    ASSERT_TRUE(settled(client));
    EXPECT_EQ(client.count(CMT_END_QRV_UPDATE), 0);
    EXPECT_FALSE(QFile::exists(downloads() + QStringLiteral("/Quorvel-2.9.0.dmg")));

    // The failure let the update lock go: a new check runs, and finds the server gone.
    const auto again = check(client);
    EXPECT_TRUE(again.first);
    EXPECT_TRUE(again.second.isEmpty());
}

} // namespace
