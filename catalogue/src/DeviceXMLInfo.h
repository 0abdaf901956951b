#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

namespace Kovix {

// One firmware image of a bridge chip.
class FirmXMLInfo
{
public:
    FirmXMLInfo() = default;
    FirmXMLInfo(bool is4k, const QString& binaryPath, const QString& version);

    // Plain fields, read and written directly; C++ cannot also give them accessors of the
    // same names.
    QString binaryPath;
    QString version;
    bool is4k = false;
};

// One bridge chip of a drive model.
class ChipXMLInfo
{
public:
    // The catalogue's own numbering, not the drive objects' bus interface values.
    enum _XMLFirmTypeConnection : qint32
    {
        XMLFirmTypeNone = 0,
        XMLFirmTypeUSB = 1,
        XMLFirmTypeTDB = 2,
        XMLFirmTypeFW = 3,
        XMLFirmTypePCI = 4,
    };

    // Replaces or removes the entry that is the very object passed (compared by address).
    void replaceFirm(const FirmXMLInfo& entry, FirmXMLInfo replacement);
    void removeThisFirm(const FirmXMLInfo& entry);

    QString vendor;
    QString name;
    _XMLFirmTypeConnection connection = XMLFirmTypeNone;
    bool isResetable = false;
    QVector<FirmXMLInfo> firmwares;
};

// One drive model of the catalogue.
class DeviceXMLInfo
{
public:
    void replaceChip(const ChipXMLInfo& entry, ChipXMLInfo& replacement);
    void removeThisChip(const ChipXMLInfo& entry);

    quint16 idUSB = 0;
    quint16 idTHB = 0;
    quint16 idPCI = 0;
    QString idFW;
    QString devVendor;
    QString marketingName;
    QString marketingModel;
    QString iconName;
    bool isSupportingKovixCommands = false;
    bool isUsingHardwareIdAsSerial = false;
    bool isMultiInterface = false;
    QVector<ChipXMLInfo> chips;
    bool forceATAforTHB = false;
};

// One filter rule: test the field at keyPath; when the outcome differs from `equal`, act on
// targetPath. Paths are element names joined by "|", from "devices" down.
class XMLFilterElement
{
public:
    XMLFilterElement() = default;
    XMLFilterElement(const QString& targetPath, const QString& keyPath, const QString& value, bool equal);

    QString targetPath;
    bool equal = false;
    QString keyPath;
    QStringList values; // only the first counts
};

} // namespace Kovix
