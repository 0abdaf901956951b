/*
 * Carries one alert e-mail's device identifier, recipients and text fields as a value that Qt's
 * meta-type system can pass between threads.
 */
#ifndef KOVIXMAIL_EMAILOBJECT_H
#define KOVIXMAIL_EMAILOBJECT_H

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

namespace KovixMail {

// One alert e-mail, copied by value through queued signals to the sender.
class EmailObject : public QObject
{
    Q_OBJECT

public:
    EmailObject();
    // QObject cannot be copied, so both copy members need hand-written bodies, and a field added
    // below must be copied in each.
    EmailObject(const EmailObject& other);
    EmailObject& operator=(const EmailObject& other);
    ~EmailObject() override;

    void setLanguage(const QString& language);
    void setType(const QString& type);
    void setParams(const QString& params);
    void setHostName(const QString& hostName);
    void setProductName(const QString& productName);

    QString deviceId;
    QStringList recipients;
    QByteArray language;
    QByteArray type;
    QByteArray params;
    QByteArray hostName;
    QByteArray productName;
};

} // namespace KovixMail

Q_DECLARE_METATYPE(KovixMail::EmailObject)

#endif
