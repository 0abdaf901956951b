#pragma once

#include "DeviceXMLInfo.h"

#include <QObject>
#include <QString>
#include <QVector>

class QXmlStreamReader;

namespace Kovix {

// Reads the device catalogue "devices.xml" and keeps the maker's drive models. It logs
// nothing: its caller decides what a failed load means.
class DevicesXMLParser : public QObject
{
    Q_OBJECT

public:
    explicit DevicesXMLParser(const QString& path);
    // A copy starts afresh: empty path, version and devices, the built-in rules.
    DevicesXMLParser(const DevicesXMLParser& other);

    // False when the file is missing, cannot be opened or is not well-formed XML; what was
    // read before an error stays in `devices`.
    bool load();
    QString getVersion() const { return version; }

    bool processDevice(QString& elementPath, QXmlStreamReader& reader);
    bool processChip(QString& elementPath, QXmlStreamReader& reader, QVector<ChipXMLInfo>& chips);
    bool processFirmware(QString& elementPath, QXmlStreamReader& reader, QVector<FirmXMLInfo>& firmwares);

    // Filter rules. Only the first rule of `filters` is ever evaluated. Each returns true
    // when the device is to be dropped.
    void addFilter(XMLFilterElement& filter);
    bool filterDevice(DeviceXMLInfo& device);
    bool checkConditionOnDevice(DeviceXMLInfo& device, const XMLFilterElement& filter);
    bool applyFilter(bool passed, DeviceXMLInfo& device, const XMLFilterElement& filter,
                     const ChipXMLInfo* chip, const FirmXMLInfo* firmware);

    // Lookups by USB product id; only the first device with an id is consulted.
    DeviceXMLInfo* getDeviceInfo(unsigned short idUSB);
    bool isDeviceResetable(unsigned short idUSB, ChipXMLInfo::_XMLFirmTypeConnection connection,
                           const QString& chipName) const;
    QString getBinaryName(unsigned short idUSB, ChipXMLInfo::_XMLFirmTypeConnection connection,
                          const QString& chipName, bool is4k) const;
    QString getGetVendorChip(unsigned short idUSB, ChipXMLInfo::_XMLFirmTypeConnection connection) const;
    QString getGetChip(unsigned short idUSB, ChipXMLInfo::_XMLFirmTypeConnection connection) const;
    bool is4KMode(unsigned short idUSB, ChipXMLInfo::_XMLFirmTypeConnection connection,
                  const QString& chipName, const QString& version) const;

    // The catalogue rendered back as XML text, without escaping.
    QString displayListDevice() const;
    bool exportToXMLFile(const QString& path);

    QString version = QStringLiteral("");
    QString path;
    QVector<DeviceXMLInfo> devices;
    QVector<XMLFilterElement> filters;

private:
    void installBuiltInFilters();
    const DeviceXMLInfo* findDevice(unsigned short idUSB) const;
};

} // namespace Kovix
