// Alert pollers of two drives and the real mail sender, before the local mail service of the
// mail tests behind a relay that can fall silent: it accepts connections and never answers.
#include "AlertPoller.h"
#include "ControllerFixture.h"
#include "MailTestService.h"
#include "SilentRelay.h"

#include <KovixMail/EmailSender.h>

#include <QMap>
#include <QSslSocket>

#include <memory>
#include <vector>

namespace {

const auto* const Framework = ::testing::AddGlobalTestEnvironment(new FrameworkEnvironment);

class AlertMails : public ControllerFixture
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QSslSocket::supportsSsl()) << "no TLS backend";
        ControllerFixture::SetUp();
        ASSERT_TRUE(_service.start()) << qPrintable(_service.error());
        _relay = std::make_unique<SilentRelay>(quint16(_service.port()));
        ASSERT_TRUE(_relay->listen());
        start(2, KOVIX_DAEMON_TEST_ALERTING_HARDWARE);

        _sender = std::make_unique<KovixMail::EmailSender>();
        _sender->_testUrl = QStringLiteral("https://127.0.0.1/email_das/");
        _sender->_firstRequestUrl = QStringLiteral("https://127.0.0.1/email_das/Auth");
        _sender->_certificatePath = mailTestPki(QStringLiteral("service.pem"));
        _sender->_caBundlePath = mailTestPki(QStringLiteral("bundle.pem"));
        _sender->_port = _relay->port();
        // Long enough for the service's answers, which it signs first.
        _sender->_transferTimeout = 1500;
        _sender->_configured = true;
        QObject::connect(_sender.get(), &KovixMail::EmailSender::mailResult, &_receiver,
                         [this](QString deviceId, int result) {
                             _results.append({deviceId, result});
                         });

        for (const char* serial : {"KVXDV001", "KVXDV002"}) {
            DeviceDaemon* device = manager(serial);
            ASSERT_NE(device, nullptr) << serial;
            // Its own poller, with the controller's sender, would poll the same drive meanwhile.
            device->stopAlertPoller();
            settings()->setValue(QLatin1String(serial) + QStringLiteral("/Mail1"),
                                 QStringLiteral("ops@example.com"));
            auto poller = std::make_unique<AlertPoller>(*device, _sender.get());
            poller->_pollInterval = 20;
            QObject::connect(poller.get(), &AlertPoller::pushMail, &_receiver,
                             [this](KovixMail::EmailObject mail) { _pushed.append(mail.deviceId); });
            _pollers.push_back(std::move(poller));
        }
    }
    void TearDown() override
    {
        _pollers.clear();
        _sender.reset();
        ControllerFixture::TearDown();
    }

    // Mails of each drive in the sender's queue, the one being sent among them.
    QMap<QString, int> queued()
    {
        QMap<QString, int> count;
        QMutexLocker locker(&_sender->_mutex);
        for (const KovixMail::EmailObject* mail : std::as_const(_sender->_queue))
            ++count[mail->deviceId];
        return count;
    }

    int results(const QString& deviceId, int result) const
    {
        int n = 0;
        for (const auto& r : _results)
            n += r.first == deviceId && r.second == result;
        return n;
    }

    // The event parameters of the mails the service accepted for a drive, in order.
    QStringList delivered(const QString& serial) const
    {
        QStringList params;
        for (int n = 1;; ++n) {
            const QByteArray body = _service.secondBody(n);
            if (body.isEmpty())
                return params;
            const QString text = QString::fromUtf8(QByteArray::fromPercentEncoding(body));
            if (text.contains(QStringLiteral("&mac=0000") + serial))
                params << text.mid(text.indexOf(QStringLiteral("&event_params=")));
        }
    }

    MailTestService _service;
    std::unique_ptr<SilentRelay> _relay;
    std::unique_ptr<KovixMail::EmailSender> _sender;
    std::vector<std::unique_ptr<AlertPoller>> _pollers;
    QObject _receiver;
    QList<QPair<QString, int>> _results;
    QStringList _pushed;
};

TEST_F(AlertMails, AtMostOneMailPerDriveWaitsWhileTheServiceIsSilent)
{
    drive("duvo")->setAlert("temperature", true);
    drive("duvo2")->setAlert("temperature", true);
    for (auto& poller : _pollers)
        poller->start();

    // Each mail ends at the time-out, and every failure asks for a resend at every poll.
    int mostQueued = 0;
    const auto failed = [&](const char* serial, int count) {
        return LinkClient::waitFor([&] {
            for (int n : queued())
                mostQueued = qMax(mostQueued, n);
            return results(QLatin1String(serial), 1) >= count;
        });
    };
    ASSERT_TRUE(failed("KVXDV001", 1));
    ASSERT_TRUE(failed("KVXDV002", 1));
    // The drive changes while its second mail waits; that one is not answered either.
    drive("duvo")->setAlert("fan", true);
    ASSERT_TRUE(failed("KVXDV001", 2));
    EXPECT_EQ(mostQueued, 1);

    // Once the service answers again, the first mail it gets of the drive tells its state of then.
    _relay->setSilent(false);
    ASSERT_TRUE(LinkClient::waitFor([&] {
        for (int n : queued())
            mostQueued = qMax(mostQueued, n);
        return results(QStringLiteral("KVXDV001"), 0) >= 1 && results(QStringLiteral("KVXDV002"), 0) >= 1;
    }));
    EXPECT_EQ(mostQueued, 1);
    const QStringList first = delivered(QStringLiteral("KVXDV001"));
    ASSERT_FALSE(first.isEmpty());
    EXPECT_TRUE(first.first().contains(QStringLiteral("\"fan\" : \"Failed\"")) &&
                first.first().contains(QStringLiteral("\"temperature\" : \"Overheating\"")))
        << first.first().toStdString();
    ASSERT_FALSE(delivered(QStringLiteral("KVXDV002")).isEmpty());

    // Every mail queued has had exactly one result.
    for (auto& poller : _pollers) {
        poller->quit();
        poller->wait();
    }
    ASSERT_TRUE(LinkClient::waitFor([&] { return queued().isEmpty() && _results.size() >= _pushed.size(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(_results.size(), _pushed.size());
    for (const QString& serial : {QStringLiteral("KVXDV001"), QStringLiteral("KVXDV002")})
        EXPECT_EQ(results(serial, 0) + results(serial, 1), _pushed.count(serial)) << serial.toStdString();
}

} // namespace
