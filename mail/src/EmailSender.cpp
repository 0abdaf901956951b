#include <KovixMail/EmailSender.h>

#include <HandOff.h>

#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QUrl>

namespace KovixMail {

namespace {

const int SignatureBlockSize = 4096;
const int StatusOk = 200;

// Values of the drive, the settings or the user go into the form as they are, except the bytes
// that would end a field early or be read back as something else ('&', '+', '%'): a device
// name or an address holding them must not add or change fields.
QByteArray formValue(const QByteArray& value)
{
    QByteArray out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '&' || c == '+' || c == '%') {
            out.append('%');
            // '+' is 0x2B: number() gives "2b" and toUpper() "2B", so the field carries "%2B".
            out.append(QByteArray::number(uchar(c), 16).toUpper().rightJustified(2, '0'));
        } else {
            out.append(c);
        }
    }
    return out;
}

} // namespace

EmailSender::EmailSender() : QThread(nullptr)
{
    _crypt._useSha512 = 1;
    // The network manager and the connections are made here and moved with the sender to its
    // thread before it starts, rather than by the thread itself: Qt's caches that the first
    // network manager of the process fills, and the sender's own connection lists, are then
    // filled by the thread that starts every sender, before any of them runs. Qt guards them with
    // locks of its own that the thread checker cannot see.
    _networkManager = new QNetworkAccessManager();
    connect(_networkManager, &QNetworkAccessManager::finished, this, &EmailSender::finished);
    connect(_networkManager, &QNetworkAccessManager::sslErrors, this, &EmailSender::sslErrors);
    // Both on the sender's thread, so these are direct calls.
    connect(this, &EmailSender::internalSendResult, this, &EmailSender::senderEnd);
    connect(this, &EmailSender::startProcessingEmail, this, &EmailSender::processEmail);
    _networkManager->moveToThread(this);
    moveToThread(this);
    start(QThread::InheritPriority);
}

EmailSender::~EmailSender()
{
    HandOff::quitAndWait(*this);
    // Mails still queued end without a result.
    qDeleteAll(_queue);
    _queue.clear();
    _currentMail = nullptr;
}

void EmailSender::run()
{
    exec();
    HandOff::take(this); // from whoever asked it to quit

    disconnect(this, &EmailSender::internalSendResult, this, &EmailSender::senderEnd);
    disconnect(this, &EmailSender::startProcessingEmail, this, &EmailSender::processEmail);
    disconnect(_networkManager, nullptr, this, nullptr);
    delete _networkManager;
    _networkManager = nullptr;
    // To whoever sees this thread ended: it deletes the sender.
    HandOff::give(this);
}

void EmailSender::sendEmail(KovixMail::EmailObject mail)
{
    if (!_configured)
        return;
    bool first = false;
    {
        QMutexLocker locker(&_mutex);
        _queue.append(new EmailObject(mail));
        // A mail stays at the front until senderEnd removes it, so a size of 1 means that none was
        // in progress. With a size of 2 or more, senderEnd will start this one in its turn.
        first = _queue.size() == 1;
        if (first)
            _currentMail = _queue.first();
    }
    // Emitted after the lock is released: on this thread the signal calls processEmail directly,
    // and a failure there reaches senderEnd, which takes the same lock.
    if (first)
        emit startProcessingEmail();
}

void EmailSender::processEmail()
{
    _step = 1;
    // Loaded again for each mail, because the verification of the previous one released the key.
    if (!_crypt.loadPublicKey(_certificatePath)) {
        emit emailLog(QStringLiteral("Mail server certificate cannot be read : %1").arg(_certificatePath));
        // On this thread the signal is a direct call to senderEnd, which may already start the
        // next mail and change _step. Nothing of the current mail may be used once it returns; the
        // same holds wherever this signal is emitted.
        emit internalSendResult(1);
        return;
    }
    sendRequest();
}

void EmailSender::senderEnd(int result)
{
    bool more = false;
    QString deviceId;
    {
        QMutexLocker locker(&_mutex);
        if (!_queue.isEmpty()) {
            EmailObject* done = _queue.takeFirst();
            // Copied out because the mail is deleted before its result is announced.
            deviceId = done->deviceId;
            delete done;
        }
        _currentMail = _queue.isEmpty() ? nullptr : _queue.first();
        more = _currentMail != nullptr;
    }
    // The result goes out before the next mail starts, so listeners hear results in queue order.
    emit sendResult(result);
    emit mailResult(deviceId, result);
    if (more)
        emit startProcessingEmail();
}

void EmailSender::sendRequest()
{
    QNetworkRequest request;
    switch (_step) {
    case 1:
        emit emailLog(QStringLiteral("Send test mail server request : %1").arg(_testUrl));
        configureSecureRequest(request, _testUrl.toLocal8Bit());
        // The step moves on before the post, as finished() chooses its branch by it.
        _step = 2;
        _networkManager->post(request, QByteArray());
        break;
    case 3: {
        emit emailLog(QStringLiteral("Send first mail server request : %1").arg(_firstRequestUrl));
        configureSecureRequest(request, _firstRequestUrl.toLocal8Bit());
        QString random;
        _crypt.generateRandomStringWithSize(12, random);
        _random12 = random.toLocal8Bit();
        _crypt.generateRandomStringWithSize(14, random);
        _random14 = random.toLocal8Bit();
        // Exactly 12 bytes: "ABCD" becomes "00000000ABCD", a longer id is cut to its first 12
        // characters, and an empty one gives twelve zeros.
        _mac = _currentMail->deviceId.toLatin1().rightJustified(12, '0', true);

        const QByteArray token = _random12 + _mac + _random14;
        QByteArray cipher;
        if (!_crypt.cypherRSA(token, cipher)) {
            emit emailLog(QStringLiteral("Error with Encrypt : The last mail request will be cancelled ."));
            emit internalSendResult(1);
            return;
        }
        _step = 4;
        // The token has 12 + 12 + 14 = 38 bytes; with a 4096-bit key the cipher adds 512, so the
        // body is 550 bytes.
        _networkManager->post(request, token + cipher);
        break;
    }
    case 5: {
        emit emailLog(QStringLiteral("Send second mail server request"));
        // The body is built twice: the variant for the log leaves the values of salt and hash
        // empty.
        const QByteArray body = secondRequestBody(true);
        emit emailLog(QStringLiteral("Mail request content : %1")
                          .arg(QString::fromLocal8Bit(secondRequestBody(false))));
        configureSecureRequest(request, _secondRequestUrl);
        _step = 6;
        _networkManager->post(request, body);
        break;
    }
    default:
        break;
    }
}

QByteArray EmailSender::secondRequestBody(bool withCredentials) const
{
    QByteArray to;
    for (qsizetype i = 0; i < _currentMail->recipients.size(); ++i) {
        if (i > 0)
            to.append(';');
        to.append(_currentMail->recipients.at(i).toLatin1()).append('^').append(_currentMail->language);
    }

    // What the service issued goes back to it byte for byte, as it sent it.
    QByteArray body;
    body.append("salt=").append(withCredentials ? _salt : QByteArray());
    body.append("&hash=").append(withCredentials ? _hash : QByteArray());
    body.append("&auth_time=").append(_authTime);
    body.append("&mac=").append(formValue(_mac));
    body.append("&rand=").append(formValue(_random14));
    body.append("&to=").append(formValue(to));
    body.append("&event_id=").append(formValue(_currentMail->type));
    body.append("&hostname=").append(formValue(_currentMail->hostName));
    body.append("&product_name=").append(formValue(_currentMail->productName));
    body.append("&event_params=").append(formValue(_currentMail->params));
    return body;
}

void EmailSender::configureSecureRequest(QNetworkRequest& request, const QByteArray& url)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Replaces the default authorities, so the server's certificate has to chain to the bundle.
    // FixedString takes the path literally, without wildcards.
    tls.setCaCertificates(
        QSslCertificate::fromPath(_caBundlePath, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString));
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    request.setSslConfiguration(tls);

    // A URL is used up to its first zero byte; without one, indexOf gives -1 and the whole of it
    // counts.
    const qsizetype end = url.indexOf('\0');
    QUrl target(QString::fromLocal8Bit(end < 0 ? url : url.left(end)));
    // The exchange is only ever spoken over TLS, whatever a URL says.
    target.setScheme(QStringLiteral("https"));
    // Overrides the port in the URL, also in the one received with the first reply.
    target.setPort(_port);
    request.setUrl(target);

    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    // Every reply, a redirection included, is the service's answer to this request.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(_transferTimeout);
}

void EmailSender::finished(QNetworkReply* reply)
{
    // The reply is still emitting its signal here, so it is deleted later from the event loop.
    reply->deleteLater();
    const int error = int(reply->error());
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

    if (error != QNetworkReply::NoError) {
        emit emailLog(
            QStringLiteral("Error with mail server. Error code = %1, (http)%2").arg(error).arg(status));
        // A connection that timed out may still stand, never answering: the next request would
        // queue behind it. The next mail connects afresh.
        _networkManager->clearConnectionCache();
        emit internalSendResult(1);
        return;
    }

    // Only steps awaiting a reply have a branch. A 302 arrives here without a network error,
    // because redirections are not followed, and fails by its status.
    switch (_step) {
    case 2:
        emit emailLog(QStringLiteral("Test mail server response = %1.").arg(status));
        if (status == StatusOk) {
            _step = 3;
            sendRequest();
        } else {
            emit internalSendResult(1);
        }
        break;
    case 4:
        firstReply(reply, status);
        break;
    case 6:
        emit emailLog(QStringLiteral("Second mail server response = %1.").arg(status));
        reply->readAll();
        emit internalSendResult(status == StatusOk ? 0 : 1);
        break;
    default:
        break;
    }
}

void EmailSender::firstReply(QNetworkReply* reply, int status)
{
    emit emailLog(QStringLiteral("First mail server response = %1.").arg(status));
    const QByteArray content = reply->readAll();
    const QByteArray signature = content.left(SignatureBlockSize);
    // The reply is a signature block of 4096 bytes followed by Base64 text that decodes to fields
    // separated by ';'. Splitting an empty text still gives one empty part, so at(0) below is
    // valid even for an empty reply.
    const QList<QByteArray> parts = QByteArray::fromBase64(content.mid(SignatureBlockSize)).split(';');

    // The signed data is part 0 followed by the token sent in step 3, which ties the signature to
    // this exchange.
    if (!_crypt.verify(parts.at(0) + _random12 + _mac + _random14, signature)) {
        emit emailLog(QStringLiteral("Error with Verify : The last mail request will be cancelled ."));
        emit internalSendResult(1);
        return;
    }
    // The highest index used below is 8; further parts are accepted and ignored.
    if (parts.size() < 9) {
        emit emailLog(
            QStringLiteral("Error with mail server response : %1 parts instead of 9.").arg(parts.size()));
        emit internalSendResult(1);
        return;
    }
    // Stored before the status is looked at, so a verified reply with another status than 200
    // replaces these values too, although it ends the mail.
    _secondRequestUrl = parts.at(2);
    _authTime = parts.at(4);
    _salt = parts.at(6);
    _hash = parts.at(8);
    if (status == StatusOk) {
        _step = 5;
        sendRequest();
    } else {
        emit internalSendResult(1);
    }
}

void EmailSender::sslErrors(QNetworkReply* reply, const QList<QSslError>& errors)
{
    Q_UNUSED(reply);
    // None is ignored: the request is aborted and its reply ends the mail.
    for (const QSslError& error : errors)
        emit emailLog(QStringLiteral("Mail server error : SSL error : ") + error.errorString());
}

} // namespace KovixMail
