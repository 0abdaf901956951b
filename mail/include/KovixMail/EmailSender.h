#ifndef KOVIXMAIL_EMAILSENDER_H
#define KOVIXMAIL_EMAILSENDER_H

#include <KovixMail/Crypt.h>
#include <KovixMail/EmailObject.h>

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QNetworkRequest>
#include <QSslError>
#include <QString>
#include <QThread>

class QNetworkAccessManager;
class QNetworkReply;

namespace KovixMail {

// Hands alert e-mails to the maker's mail web service, one at a time, each through a test
// request, a protected first request and a second request with the mail's form fields.
// Lives on its own thread from construction on; one sendResult per queued mail, in order.
class EmailSender : public QThread
{
    Q_OBJECT

public:
    EmailSender();
    ~EmailSender() override;

    QNetworkAccessManager* _networkManager = nullptr;

    // Exchange values of the current mail.
    QByteArray _random12;
    QByteArray _mac;
    QByteArray _random14;
    QByteArray _salt;
    QByteArray _hash;
    QByteArray _authTime;
    QByteArray _secondRequestUrl;

    QList<EmailObject*> _queue;
    EmailObject* _currentMail = nullptr;
    int _step = 1;

    // Configuration, written once before the first mail.
    QString _certificatePath;
    QString _caBundlePath;
    QString _firstRequestUrl;
    QString _testUrl;
    // Every request goes to this port, whatever its URL says.
    int _port = 443;
    // A request that transfers nothing for this long is aborted (milliseconds).
    int _transferTimeout = QNetworkRequest::DefaultTransferTimeoutConstant;

    Crypt _crypt;
    QMutex _mutex;
    bool _configured = false;

signals:
    void internalSendResult(int result);
    void sendResult(int result);
    // The same result, with the device identifier of the mail it ends.
    void mailResult(QString deviceId, int result);
    void startProcessingEmail();
    void emailLog(QString text);

public slots:
    void finished(QNetworkReply* reply);
    void sslErrors(QNetworkReply* reply, const QList<QSslError>& errors);
    void senderEnd(int result);
    void sendEmail(KovixMail::EmailObject mail);
    void processEmail();

protected:
    void run() override;

private:
    void sendRequest();
    void configureSecureRequest(QNetworkRequest& request, const QByteArray& url);
    QByteArray secondRequestBody(bool withCredentials) const;
    void firstReply(QNetworkReply* reply, int status);
};

} // namespace KovixMail

#endif
