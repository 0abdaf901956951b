#include "MailTestService.h"
#include "SilentRelay.h"

#include <KovixMail/EmailSender.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpServer>

#include <KovixTestWait.h>
#include <gtest/gtest.h>

#include <memory>

using KovixMail::EmailObject;
using KovixMail::EmailSender;

// Stands where the controller and an alert poller stand: on the main thread, pushing mails
// through a queued signal and hearing results and log lines the same way.
class MailClient : public QObject
{
    Q_OBJECT

public:
    QList<int> results;
    QStringList logs;

    // The sender lives on its own thread, so these connections are queued in both directions: a
    // pushed mail is copied over, and results and log lines arrive only while the main thread runs
    // its event loop.
    void attach(EmailSender& sender)
    {
        connect(this, &MailClient::pushMail, &sender, &EmailSender::sendEmail);
        connect(&sender, &EmailSender::sendResult, this, &MailClient::resultMail);
        connect(&sender, &EmailSender::emailLog, this, &MailClient::logMessage);
    }

    bool waitForResults(int count)
    {
        // Waits for at least count results; the tests compare the whole list afterwards, so a
        // surplus result still shows.
        return waitUntil([&] { return results.size() >= count; });
    }
    bool waitForLog(const QString& line)
    {
        return waitUntil([&] { return logs.contains(line); });
    }

signals:
    void pushMail(KovixMail::EmailObject mail);
    void changed();

private:
    // Runs the event loop until done() holds or the deadline passes.
    template <typename Condition> bool waitUntil(Condition done, int milliseconds = 20000)
    {
        // Both slots emit changed() on this thread, so each arrival wakes the wait below and the
        // condition is tested again.
        QSignalSpy spy(this, &MailClient::changed);
        QDeadlineTimer deadline(milliseconds);
        // The condition comes first, so nothing is waited for if it already holds. The wait is at
        // least 1 ms, as the deadline may pass between the check and the call.
        while (!done() && !deadline.hasExpired())
            spy.wait(int(qMax<qint64>(1, deadline.remainingTime())));
        return done();
    }

public slots:
    void resultMail(int result)
    {
        results.append(result);
        emit changed();
    }
    void logMessage(QString text)
    {
        logs.append(text);
        emit changed();
    }
};

namespace {

const QString TestPath = QStringLiteral("/email_das/");
const QString FirstPath = QStringLiteral("/email_das/Auth");
// The URLs name another port: every request must go to the sender's port instead.
const QString Origin = QStringLiteral("https://127.0.0.1:1");

// The id, the recipients and the product name vary between tests; the other fields are fixed, so
// that the expected bodies can spell them out.
EmailObject alertMail(const QString& deviceId, const QStringList& recipients,
                      const QString& productName = QStringLiteral("Quorvel Duo"))
{
    EmailObject mail;
    mail.deviceId = deviceId;
    mail.recipients = recipients;
    mail.setLanguage(QStringLiteral("fr"));
    mail.setType(QStringLiteral("QRV.Alert"));
    mail.setHostName(QStringLiteral("Kovix Quorvel"));
    mail.setProductName(productName);
    mail.setParams(QStringLiteral("{ \"hostname\" : \"Kovix Quorvel\",\"temperature\" : \"Normal\"}"));
    return mail;
}

// name=value pairs of a form body, in order, values as sent.
QList<QPair<QByteArray, QByteArray>> formFields(const QByteArray& body)
{
    QList<QPair<QByteArray, QByteArray>> fields;
    for (const QByteArray& item : body.split('&')) {
        // Cut at the first '=', so a value may hold more of them: "a=b=c" gives the name "a" and
        // the value "b=c".
        const qsizetype equals = item.indexOf('=');
        fields.append({item.left(equals), equals < 0 ? QByteArray() : item.mid(equals + 1)});
    }
    return fields;
}

// Collapses the lines whose content varies to their fixed beginning.
QStringList fixedParts(const QStringList& logs)
{
    // The text after these two beginnings depends on the TLS library or on the exchange, so it
    // cannot be compared literally.
    const QString ssl = QStringLiteral("Mail server error : SSL error : ");
    const QString content = QStringLiteral("Mail request content : ");
    QStringList out;
    for (const QString& line : logs) {
        if (line.startsWith(ssl)) {
            EXPECT_GT(line.size(), ssl.size()) << "an SSL error line without its text";
            // One failed handshake may report several errors; a run of them counts as one line, so
            // the expected list does not depend on their number.
            if (out.isEmpty() || out.last() != ssl)
                out.append(ssl);
        } else if (line.startsWith(content)) {
            out.append(content);
        } else {
            out.append(line);
        }
    }
    return out;
}

// Each test gets its own service and client. The sender is created in the test body, so that a
// test can change its settings before the first mail.
class EmailSenderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QSslSocket::supportsSsl()) << "no TLS backend";
        ASSERT_TRUE(service.start()) << qPrintable(service.error());
    }

    // The defaults describe an exchange that succeeds; a test replaces the one path or file that
    // should make it fail.
    std::unique_ptr<EmailSender> makeSender(const QString& testPath = TestPath,
                                            const QString& firstPath = FirstPath,
                                            const QString& caBundle = QStringLiteral("bundle.pem"),
                                            const QString& certificate = QStringLiteral("service.pem"))
    {
        // The thread already runs once the object exists. Its settings can still be written from
        // here, because they are read only while a mail is handled and none has been pushed yet.
        auto sender = std::make_unique<EmailSender>();
        sender->_testUrl = Origin + testPath;
        sender->_firstRequestUrl = Origin + firstPath;
        sender->_certificatePath = mailTestPki(certificate);
        sender->_caBundlePath = mailTestPki(caBundle);
        sender->_port = service.port();
        // Ten seconds, below the twenty the client waits, so a request that gets stuck still ends
        // as a result and a log line rather than as a bare test timeout.
        sender->_transferTimeout = 10000;
        client.attach(*sender);
        sender->_configured = true;
        return sender;
    }

    // Stops the sender's thread, then delivers whatever it still had on its way to us.
    void finish(std::unique_ptr<EmailSender>& sender)
    {
        // The destructor joins the thread, so nothing new can be emitted after it.
        sender.reset();
        // Signals already queued for the client are delivered here; without this, a result too
        // many could go unnoticed.
        QCoreApplication::processEvents();
    }

    MailTestService service;
    MailClient client;
};

TEST_F(EmailSenderTest, QueuedMailsAreDeliveredInOrderWithTheirFormFields)
{
    struct Case
    {
        EmailObject mail;
        QByteArray mac;
        QByteArray to;
        QByteArray productName;
    };
    const Case cases[] = {
        {alertMail(QStringLiteral("ABCD"), {}), "00000000ABCD", "", "Quorvel Duo"},
        {alertMail(QStringLiteral("NX0123456789"), {QStringLiteral("alerts@example.com")}), "NX0123456789",
         "alerts@example.com^fr", "Quorvel Duo"},
        // '+', '&' and '%' would be read back as a blank, a new field and an escape: they
        // travel escaped.
        {alertMail(QStringLiteral("NX0123456789ABCDEFGH"),
                   {QStringLiteral("a+ops%41@example.com"), QStringLiteral("b@example.com")},
                   QStringLiteral("Kovix & Co 100%")),
         "NX0123456789", "a%2Bops%2541@example.com^fr;b@example.com^fr", "Kovix %26 Co 100%25"},
        {alertMail(QString(), {QStringLiteral("c@example.com")}), "000000000000", "c@example.com^fr",
         "Quorvel Duo"},
    };
    const int count = int(std::size(cases));

    auto sender = makeSender();
    for (const Case& c : cases)
        emit client.pushMail(c.mail);
    ASSERT_TRUE(client.waitForResults(count)) << lines(client.logs);
    EXPECT_EQ(sender->_networkManager->thread(), sender.get())
        << "the replies must reach the sender's thread";
    EXPECT_EQ(sender->_crypt._key, nullptr) << "each verification releases the key";
    finish(sender);
    EXPECT_EQ(client.results, QList<int>(count, 0));

    // One mail at a time: its three requests, then the next mail's.
    const QStringList requests = service.requests();
    ASSERT_EQ(requests.size(), 3 * count);
    const QStringList expectedLogs = {
        QStringLiteral("Send test mail server request : ") + Origin + TestPath,
        QStringLiteral("Test mail server response = 200."),
        QStringLiteral("Send first mail server request : ") + Origin + FirstPath,
        QStringLiteral("First mail server response = 200."),
        QStringLiteral("Send second mail server request"),
        QStringLiteral("Mail request content : "),
        QStringLiteral("Second mail server response = 200."),
    };
    EXPECT_EQ(lines(fixedParts(client.logs)),
              lines(expectedLogs + expectedLogs + expectedLogs + expectedLogs));

    for (int n = 0; n < count; ++n) {
        SCOPED_TRACE(n);
        const QString form = QStringLiteral(" application/x-www-form-urlencoded ");
        const QByteArray body = service.secondBody(n + 1);
        EXPECT_EQ(requests.at(3 * n).toStdString(), (TestPath + form + QStringLiteral("0")).toStdString());
        EXPECT_EQ(requests.at(3 * n + 1).toStdString(),
                  (FirstPath + form + QStringLiteral("550")).toStdString());
        EXPECT_EQ(requests.at(3 * n + 2).toStdString(),
                  (QStringLiteral("/email_das/Send") + form + QString::number(body.size())).toStdString());

        // salt, hash, auth_time and rand are the exchange's own: the service answered 200 only
        // for the ones it issued. Everything else is laid out byte for byte.
        const auto fields = formFields(body);
        ASSERT_EQ(fields.size(), 10) << body.constData();
        const QByteArray expected =
            "salt=" + fields.at(0).second + "&hash=" + fields.at(1).second +
            "&auth_time=" + fields.at(2).second + "&mac=" + cases[n].mac + "&rand=" + fields.at(4).second +
            "&to=" + cases[n].to +
            "&event_id=QRV.Alert&hostname=Kovix Quorvel&product_name=" + cases[n].productName +
            "&event_params=" + cases[n].mail.params;
        EXPECT_EQ(body.toStdString(), expected.toStdString());
        // The service's salt holds '+' and "%2F": it goes back as the service sent it.
        EXPECT_TRUE(fields.at(0).second.startsWith("s+lt%2F")) << fields.at(0).second.constData();
        EXPECT_EQ(fields.at(4).second.size(), 14);

        // The log line leaves the salt and hash values out and nothing else.
        const qsizetype afterHash = body.indexOf("&auth_time=");
        EXPECT_EQ(client.logs.at(7 * n + 5).toStdString(),
                  "Mail request content : salt=&hash=" + body.mid(afterHash).toStdString());
    }
}

// The failing mail stands in the middle, so the test shows both that the one before it is
// untouched and that the one after it still gets sent.
TEST_F(EmailSenderTest, AFailedMailBetweenTwoSentOnesKeepsTheOrder)
{
    auto sender = makeSender();
    // The service signs the first reply for this device wrongly.
    for (const QString& deviceId : {QStringLiteral("ABCD"), QStringLiteral("FAIL"), QStringLiteral("WXYZ")})
        emit client.pushMail(alertMail(deviceId, {QStringLiteral("a@example.com")}));
    ASSERT_TRUE(client.waitForResults(3)) << lines(client.logs);
    finish(sender);
    EXPECT_EQ(client.results, QList<int>({0, 1, 0}));

    // The failing mail stops after its first two requests, since a reply that does not verify
    // never leads to the third.
    EXPECT_EQ(service.requests().size(), 3 + 2 + 3);
    EXPECT_EQ(formFields(service.secondBody(1)).at(3).second, QByteArray("00000000ABCD"));
    // The second form body belongs to the third mail, because the failing one sent none.
    EXPECT_EQ(formFields(service.secondBody(2)).at(3).second, QByteArray("00000000WXYZ"));
    const QString failure = QStringLiteral("Error with Verify : The last mail request will be cancelled .");
    const QString nextMail = QStringLiteral("Send test mail server request : ") + Origin + TestPath;
    ASSERT_EQ(client.logs.count(failure), 1) << lines(client.logs);
    const qsizetype at = client.logs.indexOf(failure);
    // value() gives an empty string for an index outside the list, so a missing neighbour fails
    // the comparison instead of ending the program.
    EXPECT_EQ(client.logs.value(at - 1), QStringLiteral("First mail server response = 200."));
    EXPECT_EQ(client.logs.value(at + 1), nextMail) << "the failure is logged before the next mail starts";
}

// One way for the exchange to fail: the settings that cause it, the log lines of a single mail and
// the number of requests that reach the service. In the lines, %test, %first and %certificate
// stand for values known only when the test runs.
struct FailureCase
{
    const char* name;
    QString testPath;
    QString firstPath;
    QString caBundle;
    QString certificate;
    QStringList logs; // of one mail, varying texts cut to their beginning
    int requestsPerMail;
};

// GoogleTest finds this through the namespace of its argument and prints the name instead of the
// bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

// Joins the fixture with the parameter, so the cases share the service, the client and makeSender
// with the plain tests.
class EmailSenderFailureTest : public EmailSenderTest, public ::testing::WithParamInterface<FailureCase>
{
};

// Each failure ends each mail with exactly one result 1, and the queue goes on.
TEST_P(EmailSenderFailureTest, EachMailEndsWithOneFailure)
{
    const FailureCase& c = GetParam();
    auto sender = makeSender(c.testPath, c.firstPath, c.caBundle, c.certificate);
    // Two equal mails: the second shows that a failure leaves neither a blocked queue nor a state
    // that changes the next run.
    emit client.pushMail(alertMail(QStringLiteral("NX0123456789"), {QStringLiteral("a@example.com")}));
    emit client.pushMail(alertMail(QStringLiteral("NX0123456789"), {QStringLiteral("a@example.com")}));
    ASSERT_TRUE(client.waitForResults(2)) << lines(client.logs);

    QStringList expected = c.logs;
    // Fills in the placeholders; a line without any stays as it is.
    for (QString& line : expected)
        line.replace(QStringLiteral("%test"), Origin + c.testPath)
            .replace(QStringLiteral("%first"), Origin + c.firstPath)
            .replace(QStringLiteral("%certificate"), mailTestPki(c.certificate));
    // The whole log has to be the lines of one mail twice, so an additional message or a step
    // taken after the failure would show.
    EXPECT_EQ(lines(fixedParts(client.logs)), lines(expected + expected));
    // Counts what the service has seen. Requests refused during the handshake or never sent do not
    // appear.
    EXPECT_EQ(service.requests().size(), 2 * c.requestsPerMail);
    // After the second result the queue is empty, so the sender's thread no longer changes the
    // members read here.
    if (c.firstPath == QStringLiteral("/auth-201")) {
        // A verified reply keeps the second request's values even when its status ends the mail.
        EXPECT_EQ(sender->_secondRequestUrl, QByteArray("https://127.0.0.1:1/email_das/Send"));
        EXPECT_TRUE(sender->_salt.startsWith("s+lt%2F"));
        EXPECT_EQ(sender->_hash.size(), 32);
        EXPECT_FALSE(sender->_authTime.isEmpty());
    }

    finish(sender);
    // Compared after finish(), when a second result for the same mail would have arrived as well.
    EXPECT_EQ(client.results, QList<int>({1, 1}));
}

// These carry placeholders because the URLs differ between cases; the test body replaces them.
const QString SendTest = QStringLiteral("Send test mail server request : %test");
const QString TestOk = QStringLiteral("Test mail server response = 200.");
const QString SendFirst = QStringLiteral("Send first mail server request : %first");

// The cases stop the exchange at different points, which requestsPerMail reflects: 0 if the
// certificate or the handshake fails, 1 after the test request, 2 after the first reply and 3 if
// the last request is refused. The error codes are values of QNetworkReply::NetworkError: 401 is
// an internal server error and 6 a failed TLS handshake, where no HTTP status exists and 0 is
// logged. In EncryptionFails the certificate loads, and it is cypherRSA that fails.
INSTANTIATE_TEST_SUITE_P(
    Paths, EmailSenderFailureTest,
    ::testing::Values(
        FailureCase{"TestReply302",
                    QStringLiteral("/redirect/"),
                    FirstPath,
                    QStringLiteral("ca.pem"),
                    QStringLiteral("service.pem"),
                    {SendTest, QStringLiteral("Test mail server response = 302.")},
                    1},
        FailureCase{"BadSignature",
                    TestPath,
                    QStringLiteral("/auth-badsig"),
                    QStringLiteral("ca.pem"),
                    QStringLiteral("service.pem"),
                    {SendTest, TestOk, SendFirst, QStringLiteral("First mail server response = 200."),
                     QStringLiteral("Error with Verify : The last mail request will be cancelled .")},
                    2},
        FailureCase{"VerifiedStatus201",
                    TestPath,
                    QStringLiteral("/auth-201"),
                    QStringLiteral("ca.pem"),
                    QStringLiteral("service.pem"),
                    {SendTest, TestOk, SendFirst, QStringLiteral("First mail server response = 201.")},
                    2},
        FailureCase{"FewerThanNineParts",
                    TestPath,
                    QStringLiteral("/auth-short"),
                    QStringLiteral("ca.pem"),
                    QStringLiteral("service.pem"),
                    {SendTest, TestOk, SendFirst, QStringLiteral("First mail server response = 200."),
                     QStringLiteral("Error with mail server response : 5 parts instead of 9.")},
                    2},
        FailureCase{"SecondReply500",
                    TestPath,
                    QStringLiteral("/auth-second500"),
                    QStringLiteral("ca.pem"),
                    QStringLiteral("service.pem"),
                    {SendTest, TestOk, SendFirst, QStringLiteral("First mail server response = 200."),
                     QStringLiteral("Send second mail server request"),
                     QStringLiteral("Mail request content : "),
                     QStringLiteral("Error with mail server. Error code = 401, (http)500")},
                    3},
        FailureCase{"ServerCertificateFromAnotherCa",
                    TestPath,
                    FirstPath,
                    QStringLiteral("other-ca.pem"),
                    QStringLiteral("service.pem"),
                    {SendTest, QStringLiteral("Mail server error : SSL error : "),
                     QStringLiteral("Error with mail server. Error code = 6, (http)0")},
                    0},
        FailureCase{"EncryptionFails",
                    TestPath,
                    FirstPath,
                    QStringLiteral("ca.pem"),
                    QStringLiteral("ec-service.pem"),
                    {SendTest, TestOk, SendFirst,
                     QStringLiteral("Error with Encrypt : The last mail request will be cancelled .")},
                    1},
        FailureCase{"ServiceCertificateMissing",
                    TestPath,
                    FirstPath,
                    QStringLiteral("ca.pem"),
                    QStringLiteral("missing.pem"),
                    {QStringLiteral("Mail server certificate cannot be read : %certificate")},
                    0}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(EmailSenderTest, ServiceThatNeverAnswersTimesOut)
{
    // The system accepts the connection for a listening socket, but nobody answers the TLS
    // handshake, so the transfer timeout has to end the request.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    QSignalSpy connections(&silent, &QTcpServer::newConnection);
    auto sender = makeSender();
    // The port and the timeout are changed before the first mail, while the sender is still idle.
    sender->_port = silent.serverPort();
    sender->_transferTimeout = 300;

    emit client.pushMail(alertMail(QStringLiteral("NX0123456789"), {QStringLiteral("a@example.com")}));
    ASSERT_TRUE(client.waitForResults(1)) << lines(client.logs);
    finish(sender);
    // At least one, as the number of connections opened for a request is up to the network
    // library.
    EXPECT_GE(connections.count(), 1);
    EXPECT_EQ(client.results, QList<int>({1}));
    // Code 5 is a cancelled operation, which is how Qt reports an expired transfer timeout.
    // Without an HTTP answer the status is 0.
    EXPECT_EQ(lines(client.logs),
              lines({QStringLiteral("Send test mail server request : ") + Origin + TestPath,
                     QStringLiteral("Error with mail server. Error code = 5, (http)0")}));
}

// The connection of a mail that timed out still stands, silent: the next mail must not wait
// behind it once the service answers again.
TEST_F(EmailSenderTest, AfterASilentSpellTheNextMailReachesTheService)
{
    // Stands between the sender and the service, and here starts out passing on no answer.
    SilentRelay relay(quint16(service.port()));
    ASSERT_TRUE(relay.listen());
    auto sender = makeSender();
    sender->_port = relay.port();
    // Long enough for the second mail's requests to be answered through the relay, short enough to
    // end the first one soon.
    sender->_transferTimeout = 1000;

    emit client.pushMail(alertMail(QStringLiteral("NX0123456789"), {QStringLiteral("a@example.com")}));
    // The first mail has to fail before the relay starts to answer; otherwise it could still
    // succeed.
    ASSERT_TRUE(client.waitForResults(1)) << lines(client.logs);
    relay.setSilent(false);
    emit client.pushMail(alertMail(QStringLiteral("NX0123456789"), {QStringLiteral("a@example.com")}));
    ASSERT_TRUE(client.waitForResults(2)) << lines(client.logs);
    finish(sender);
    // The second mail succeeds only if it opens a new connection instead of waiting behind the
    // silent one.
    EXPECT_EQ(client.results, QList<int>({1, 0})) << lines(client.logs);
}

TEST_F(EmailSenderTest, UnconfiguredSenderDropsMailsSilently)
{
    auto sender = makeSender();
    // Undoes the last step of makeSender; sendEmail looks at the flag for each mail.
    sender->_configured = false;
    emit client.pushMail(alertMail(QStringLiteral("NX0123456789"), {QStringLiteral("a@example.com")}));
    // Once this runs on the sender's thread, the mail before it has been handled.
    QMetaObject::invokeMethod(
        sender.get(), [] {}, Qt::BlockingQueuedConnection);
    // The blocking call above has returned, so the sender is idle and its members can be read from
    // here. They show that the mail was not even queued.
    EXPECT_TRUE(sender->_queue.isEmpty());
    EXPECT_EQ(sender->_currentMail, nullptr);
    finish(sender);
    EXPECT_TRUE(client.results.isEmpty());
    EXPECT_TRUE(client.logs.isEmpty());
    EXPECT_TRUE(service.requests().isEmpty());
}

TEST_F(EmailSenderTest, DestroyingTheSenderDropsQueuedMailsWithoutResult)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    // The timeout stays at ten seconds, so the first mail is still waiting for its answer when the
    // sender is destroyed.
    auto sender = makeSender();
    sender->_port = silent.serverPort();
    emit client.pushMail(alertMail(QStringLiteral("NX0123456789"), {QStringLiteral("a@example.com")}));
    emit client.pushMail(alertMail(QStringLiteral("NX0123456780"), {QStringLiteral("a@example.com")}));
    // This line shows that the first mail is in progress, so the destructor meets a running
    // request and not just a queue.
    ASSERT_TRUE(client.waitForLog(QStringLiteral("Send test mail server request : ") + Origin + TestPath));
    finish(sender);
    // The request that was cut off must not be reported as a failure, and the mail behind it gets
    // no result either.
    EXPECT_TRUE(client.results.isEmpty());
}

// Left as built, the sender sends every request to port 443 over TLS 1.2 or later, whatever
// the URL says.
TEST_F(EmailSenderTest, ProductionRequestsGoToPort443OverTlsOneTwoOrLater)
{
    // Declared before the sender, and so destroyed after it: the handler below uses both from the
    // sender's thread, which ends with the sender.
    QMutex lock;
    QList<QNetworkRequest> requests;
    // Built without makeSender, because the port has to remain the one the constructor leaves.
    EmailSender sender;
    // An address nothing of ours listens on, so that the request ends at once.
    sender._testUrl = QStringLiteral("https://127.0.0.2:1") + TestPath;
    sender._firstRequestUrl = QStringLiteral("https://127.0.0.2:1") + FirstPath;
    sender._certificatePath = mailTestPki(QStringLiteral("service.pem"));
    sender._caBundlePath = mailTestPki(QStringLiteral("bundle.pem"));
    // The requests as the sender's network manager made them, seen on the sender's thread.
    QMetaObject::invokeMethod(
        &sender,
        [&] {
            // Runs inside the sender's event loop, where run() has already created the manager.
            // The sender's own handler was connected first and is therefore called first.
            QObject::connect(
                sender._networkManager, &QNetworkAccessManager::finished, &sender,
                [&](QNetworkReply* reply) {
                    // The list is written here on the sender's thread and read on the main thread,
                    // hence the lock.
                    QMutexLocker locker(&lock);
                    requests.append(reply->request());
                },
                Qt::DirectConnection);
        },
        Qt::BlockingQueuedConnection);
    client.attach(sender);
    // Set last, once the handler that records requests is in place.
    sender._configured = true;

    emit client.pushMail(alertMail(QStringLiteral("ABCD"), {QStringLiteral("alerts@example.com")}));
    // One result is enough, as the test request alone, whether refused or not, shows how requests
    // are built.
    ASSERT_TRUE(client.waitForResults(1)) << lines(client.logs);
    // The reply reaches us on the sender's thread after the sender has handled it.
    ASSERT_TRUE(KovixTest::WaitUntil([&] {
        // The result may arrive before the handler has stored the request, so the list is watched
        // separately.
        QMutexLocker locker(&lock);
        return !requests.isEmpty();
    })) << lines(client.logs);
    QMutexLocker locker(&lock);
    for (const QNetworkRequest& request : requests) {
        EXPECT_EQ(request.url().scheme(), QStringLiteral("https"));
        // port() gives -1 if a URL names no port, so this also shows that 443 was set explicitly
        // in place of port 1.
        EXPECT_EQ(request.url().port(), 443) << qPrintable(request.url().toString());
        // The check lists the settings that exclude versions below 1.2, so a stricter one than
        // today's would pass as well.
        const QSsl::SslProtocol protocol = request.sslConfiguration().protocol();
        EXPECT_TRUE(protocol == QSsl::TlsV1_2 || protocol == QSsl::TlsV1_2OrLater || protocol == QSsl::TlsV1_3 ||
                    protocol == QSsl::TlsV1_3OrLater || protocol == QSsl::SecureProtocols)
            << "protocol " << int(protocol) << " allows a version below TLS 1.2";
    }
}

} // namespace

#include "EmailSenderTest.moc"
