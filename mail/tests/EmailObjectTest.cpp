/*
 * Checks that a mail keeps its contents through the setters and through copying, and that
 * constructing one makes its type known to the meta-object system, which queued signals rely on.
 */
#include <KovixMail/EmailObject.h>

#include <QMetaType>

#include <gtest/gtest.h>

using KovixMail::EmailObject;

TEST(EmailObjectTest, SettersConvertAndCopiesCarryEveryField)
{
    EmailObject mail;
    mail.deviceId = QStringLiteral("NX1234");
    mail.recipients = {QStringLiteral("a@example.com"), QStringLiteral("b@example.com")};
    mail.setLanguage(QStringLiteral("fr"));
    mail.setType(QStringLiteral("QRV.Alert"));
    // Outside Latin-1 becomes a question mark; é is Latin-1 and stays one byte.
    mail.setParams(QStringLiteral("{ \"temperature\" : \"caf\u00e9 \u20ac\" }"));
    mail.setHostName(QStringLiteral("Kovix Quorvel"));
    mail.setProductName(QStringLiteral("Quorvel \u20ac"));

    // The é is the single byte 0xE9 and the euro sign became '?'. The blank after \xe9 also ends
    // the hex escape in the literal.
    EXPECT_EQ(mail.params, QByteArray("{ \"temperature\" : \"caf\xe9 ?\" }"));
    // Compared through the same conversion, because the bytes depend on the locale: in UTF-8 the
    // euro sign takes three.
    EXPECT_EQ(mail.productName, QStringLiteral("Quorvel \u20ac").toLocal8Bit());

    // An object name belongs to the QObject part, which a copy must not take over.
    mail.setObjectName(QStringLiteral("not copied"));
    const EmailObject copy(mail);
    EXPECT_EQ(copy.parent(), nullptr);
    EXPECT_TRUE(copy.objectName().isEmpty());
    EXPECT_EQ(copy.deviceId, mail.deviceId);
    EXPECT_EQ(copy.recipients, mail.recipients);
    EXPECT_EQ(copy.language, QByteArray("fr"));
    EXPECT_EQ(copy.type, QByteArray("QRV.Alert"));
    EXPECT_EQ(copy.params, mail.params);
    EXPECT_EQ(copy.hostName, QByteArray("Kovix Quorvel"));
    EXPECT_EQ(copy.productName, mail.productName);
}

TEST(EmailObjectTest, RegistersItsMetaTypeByName)
{
    // Constructing any mail registers the type, so this has to come before the lookup by name.
    const EmailObject mail;
    const QMetaType type = QMetaType::fromName("KovixMail::EmailObject");
    ASSERT_TRUE(type.isValid());
    EmailObject source;
    source.deviceId = QStringLiteral("NX1234");
    // create() copy-constructs from source, as a queued signal does with its argument. The object
    // belongs to the test and goes back through destroy().
    void* copy = type.create(&source);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(static_cast<EmailObject*>(copy)->deviceId, QStringLiteral("NX1234"));
    type.destroy(copy);
}
