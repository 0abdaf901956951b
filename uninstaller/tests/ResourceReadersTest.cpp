/*
 * Feeds rich text, icon files and bundle lookups with shipped resources and with hand-made byte
 * strings, good and broken. Rich text goes through ReadRichText into a QTextDocument, whose plain
 * text and character formats are then compared. Images are fetched by name through
 * UninstallerBundle, or handed as raw bytes to ReadIconFile, where a null image stands for a
 * refusal.
 */
#include "Bundle.h"
#include "RichText.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTextBlock>
#include <QTextDocument>

namespace {

// A file that cannot be opened comes back as an empty array, so the caller's own expectations have
// to notice it.
QByteArray shipped(const QString& name)
{
    QFile file(QString(KOVIX_UNINSTALLER_RESOURCES) + '/' + name);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

TEST(RichTextTest, ReadsTextAndStylesOfTheShippedWelcome)
{
    QTextDocument document;
    ASSERT_TRUE(ReadRichText(shipped("enWelcome.rtf"), &document));
    const QString text = document.toPlainText();
    EXPECT_TRUE(text.startsWith("Kovix Quorvel Uninstaller\n\nThis program removes")) << text.toStdString();
    EXPECT_FALSE(text.contains("Helvetica"));
    EXPECT_FALSE(text.contains("\\"));
    // The first begin() is the first block and the second its first fragment, so this is the
    // format of the title's opening run.
    const QTextCharFormat heading = document.begin().begin().fragment().charFormat();
    EXPECT_EQ(heading.fontWeight(), QFont::Bold);
    EXPECT_EQ(heading.fontPointSize(), 15.0);
}

TEST(RichTextTest, CharactersAndDestinations)
{
    const struct
    {
        QByteArray rtf;
        QString text;
    } cases[] = {
        {"{\\rtf1 caf\\'e9 l\\'92eau}", QString::fromUtf8("café l’eau")},
        {"{\\rtf1 \\u8364? \\u-3?x\\{\\}\\\\}", QString::fromUtf8("€ \xef\xbf\xbd"
                                                                  "x{}\\")},
        {"{\\rtf1{\\fonttbl{\\f0 Helvetica;}}{\\*\\generator Writer;}{\\colortbl;\\red0;}kept}", "kept"},
        {"{\\rtf1 one\\par two\\line three}", "one\ntwo\nthree"},
        {"{\\rtf1 {\\b bold}\\b0  plain}", "bold plain"},
    };
    for (const auto& c : cases) {
        QTextDocument document;
        ASSERT_TRUE(ReadRichText(c.rtf, &document)) << c.rtf.toStdString();
        EXPECT_EQ(document.toPlainText(), c.text) << c.rtf.toStdString();
    }
}

TEST(RichTextTest, MalformedInputIsReadSafely)
{
    QTextDocument document;
    // The text put in beforehand shows that refused input leaves the document as it was.
    document.setPlainText("before");
    EXPECT_FALSE(ReadRichText("plain text", &document));
    EXPECT_EQ(document.toPlainText(), "before");
    for (const QByteArray& rtf :
         {QByteArray("{\\rtf1 unclosed {\\b group"), QByteArray("{\\rtf1 }}}} too many"),
          QByteArray("{\\rtf1 cut \\'"), QByteArray("{\\rtf1 cut \\u"),
          QByteArray("{\\rtf1 \\fs99999999999 \\uc999999999 \\u99999999999 x\\"),
          QByteArray("{\\rtf1 ") + QByteArray(100000, '{') + "deep" + QByteArray(100000, '}')}) {
        EXPECT_TRUE(ReadRichText(rtf, &document));
    }
    EXPECT_TRUE(document.toPlainText().contains("deep"));
}

TEST(BundleTest, ImagesByName)
{
    const UninstallerBundle bundle(KOVIX_UNINSTALLER_RESOURCES);
    const QImage logo = bundle.imageNamed("KovixLogo.icns");
    EXPECT_EQ(logo.size(), QSize(256, 256));
    EXPECT_EQ(bundle.imageNamed("KovixLogo").size(), QSize(256, 256));
    EXPECT_FALSE(bundle.imageNamed("Background").isNull());
    EXPECT_TRUE(bundle.imageNamed("Missing").isNull());
    EXPECT_TRUE(bundle.pathForResource("params", "plist").endsWith("/params.plist"));
    EXPECT_TRUE(bundle.pathForResource("params", "sh").isEmpty());

    const QByteArray icon = shipped("KovixLogo.icns");
    // An icns header is a four-byte mark and a four-byte big-endian length. The second input
    // claims far more than its 12 bytes; the third has a correct total of 0x10 = 16 but an
    // oversized entry. Explicit sizes keep the zero bytes, at which a plain literal would end.
    for (const QByteArray& broken :
         {icon.left(20), QByteArray("icns\xff\xff\xff\xff", 8) + icon.mid(8, 4),
          QByteArray("icns\0\0\0\x10ic07\xff\xff\xff\xff", 16), QByteArray("png")}) {
        EXPECT_TRUE(ReadIconFile(broken).isNull());
    }
}

} // namespace
