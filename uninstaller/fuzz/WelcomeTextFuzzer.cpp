// The welcome text and icon readers take any bytes without crashing or hanging.
#include "Bundle.h"
#include "RichText.h"

#include <QGuiApplication>
#include <QTextDocument>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // QGuiApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "fuzzer";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = [] {
        // The 0 keeps a platform that is already set.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        return new QGuiApplication(argc, argv);
    }();
    (void)app;

    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QTextDocument document;
    ReadRichText(QByteArray("{\\rtf1 ") + bytes, &document);
    ReadRichText(bytes, &document);
    // Without the "icns" prefix ReadIconFile returns at once, and few inputs would reach its entry
    // loop.
    ReadIconFile(QByteArray("icns", 4) + bytes);
    return 0;
}
