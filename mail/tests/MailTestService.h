#ifndef KOVIXMAIL_TESTS_MAILTESTSERVICE_H
#define KOVIXMAIL_TESTS_MAILTESTSERVICE_H

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <string>

// A list of texts as one readable text, one per line, for test failures.
inline std::string lines(const QStringList& texts)
{
    return texts.join(QLatin1Char('\n')).toStdString();
}

// The certificates and keys of the local mail service (see make_test_pki.sh), made once per
// test run: the folder named by KOVIX_MAIL_TEST_PKI when ctest made it, else a folder of
// this process.
QString mailTestPki(const QString& name);

// The local HTTPS mail service (mail_service.py) on 127.0.0.1 and a port of its own.
class MailTestService
{
public:
    MailTestService();
    ~MailTestService();
    MailTestService(const MailTestService&) = delete;
    MailTestService& operator=(const MailTestService&) = delete;

    struct Options
    {
        QString host = QStringLiteral("127.0.0.1");
        int port = 0; // 0: a free one
        // The HTTPS certificate and key; empty: server.pem and server.key, made for 127.0.0.1.
        QString certificate;
        QString key;
        QStringList arguments; // more options of mail_service.py
    };

    // Starts the service and waits until it listens; false (with the reason in error()) when
    // it does not within a few seconds.
    bool start(const Options& options);
    bool start();
    int port() const { return _port; }
    QString error() const { return _error; }

    // "path content-type length" of every request received, in order.
    QStringList requests() const;
    // Raw body of the n-th second request received (from 1).
    QByteArray secondBody(int n) const;

private:
    QTemporaryDir _out;
    QProcess _process;
    int _port = 0;
    QString _error;
};

#endif
