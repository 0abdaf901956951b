// Reads arbitrary bytes as a settings file, and writes back what was read.
#include "PropertyListFormat.h"

#include <QtGlobal>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QSettings::SettingsMap map;
    if (PropertyListFormat::read(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)), map))
        PropertyListFormat::write(map);
    return 0;
}
