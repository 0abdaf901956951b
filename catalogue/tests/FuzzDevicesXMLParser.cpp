// libFuzzer target: the catalogue reader over arbitrary file contents.
#include "DevicesXMLParser.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

// Each input overwrites the same file in a directory kept for the whole process; truncation stops
// a longer earlier input from leaving its tail behind.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("devices.xml"));
    {
        // The inner scope closes the file, flushing its bytes before the parser opens the path.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    Kovix::DevicesXMLParser parser(path);
    if (parser.load())
        (void)parser.displayListDevice();
    // Runs even after a failed load, over whatever devices the parser holds.
    for (const Kovix::DeviceXMLInfo& device : parser.devices)
        (void)parser.getBinaryName(device.idUSB, Kovix::ChipXMLInfo::XMLFirmTypeUSB, QString(), true);
    return 0;
}
