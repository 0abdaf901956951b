/*
 * Carries the data of one mail between threads as a copyable value, although it derives from
 * QObject. Both constructors register the type by name, and the setters turn text into the bytes
 * that later go into the request.
 */
#include <KovixMail/EmailObject.h>

namespace KovixMail {

namespace {

void registerMetaType()
{
    // The static local makes the registration run once per process, even if several threads
    // construct mails at the same time.
    static const int id = qRegisterMetaType<EmailObject>("KovixMail::EmailObject");
    Q_UNUSED(id);
}

} // namespace

EmailObject::EmailObject() : QObject(nullptr)
{
    registerMetaType();
}

// QObject cannot be copied, so its part starts fresh, without parent or object name.
EmailObject::EmailObject(const EmailObject& other)
    : QObject(nullptr), deviceId(other.deviceId), recipients(other.recipients), language(other.language),
      type(other.type), params(other.params), hostName(other.hostName), productName(other.productName)
{
    registerMetaType();
}

EmailObject& EmailObject::operator=(const EmailObject& other)
{
    deviceId = other.deviceId;
    recipients = other.recipients;
    language = other.language;
    type = other.type;
    params = other.params;
    hostName = other.hostName;
    productName = other.productName;
    return *this;
}

EmailObject::~EmailObject() = default;

void EmailObject::setLanguage(const QString& value)
{
    language = value.toLatin1();
}

void EmailObject::setType(const QString& value)
{
    type = value.toLatin1();
}

void EmailObject::setParams(const QString& value)
{
    params = value.toLatin1();
}

void EmailObject::setHostName(const QString& value)
{
    hostName = value.toLatin1();
}

void EmailObject::setProductName(const QString& value)
{
    // The local encoding can keep characters that Latin-1 would lose.
    productName = value.toLocal8Bit();
}

} // namespace KovixMail
