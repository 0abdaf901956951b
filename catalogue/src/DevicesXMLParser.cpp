/*
 * Reads a drive catalogue from XML into a list of models, leaves out those the first filter rule
 * rejects, and answers lookups by USB id. load() calls processDevice(), which calls processChip(),
 * which calls processFirmware(); each reads one entry and returns false at the first tag that does
 * not start one. They share one reader, so each relies on the position the other left. A finished
 * model goes through checkConditionOnDevice(), which hands the outcome of its test to
 * applyFilter(). The lookups and displayListDevice() work on the devices list, so load() has to
 * run first.
 */
#include "DevicesXMLParser.h"
#include "ListEntry.h"

#include <KovixHardwareConfig.h>

#include <QFile>
#include <QXmlStreamReader>

namespace Kovix {

namespace {

// Element paths of the filter vocabulary.
const QString kDevice = QStringLiteral("devices|device");
const QString kDevVendor = QStringLiteral("devices|device|devVendor");
const QString kIconName = QStringLiteral("devices|device|iconName");
const QString kIdFW = QStringLiteral("devices|device|idFW");
const QString kMarketingName = QStringLiteral("devices|device|marketingName");
const QString kMarketingModel = QStringLiteral("devices|device|marketingModel");
const QString kIdUSB = QStringLiteral("devices|device|idUSB");
const QString kIdTHB = QStringLiteral("devices|device|idTHB");
const QString kIdPCI = QStringLiteral("devices|device|idPCI");
const QString kSupportsCommands = QStringLiteral("devices|device|isSupportingKovixCommands");
const QString kHardwareIdAsSerial = QStringLiteral("devices|device|isUsingHardwareIdAsSerial");
const QString kMultiInterface = QStringLiteral("devices|device|isMultiInterface");
const QString kForceATA = QStringLiteral("devices|device|forceATAforTHB");
const QString kChips = QStringLiteral("devices|device|chips");
const QString kChip = QStringLiteral("devices|device|chips|chip");
const QString kChipVendor = QStringLiteral("devices|device|chips|chip|vendor");
const QString kChipName = QStringLiteral("devices|device|chips|chip|name");
const QString kChipConnection = QStringLiteral("devices|device|chips|chip|connection");
const QString kChipResetable = QStringLiteral("devices|device|chips|chip|isResetable");
const QString kFirmwares = QStringLiteral("devices|device|chips|chip|firmwares");
const QString kFirmware = QStringLiteral("devices|device|chips|chip|firmwares|firmware");
const QString kFirmVersion = QStringLiteral("devices|device|chips|chip|firmwares|firmware|version");
const QString kFirmBinary = QStringLiteral("devices|device|chips|chip|firmwares|firmware|binaryPath");
const QString kFirmIs4k = QStringLiteral("devices|device|chips|chip|firmwares|firmware|is4k");

// Reads the next token, then passes over every token without a name (text, white space,
// comments, processing instructions), stopping at a tag or at the end of the document.
void advance(QXmlStreamReader& reader)
{
    reader.readNext();
    // atEnd() is also true after a parse error, so malformed input ends this loop instead of
    // spinning on tokens without a name.
    while (reader.name().isEmpty() && !reader.atEnd())
        reader.readNext();
}

bool isStart(const QXmlStreamReader& reader, QLatin1StringView name)
{
    return reader.isStartElement() && reader.name() == name;
}

// A catalogue id keeps the low 16 bits of its number; a text that does not convert gives 0.
quint16 hexId(const QString& text)
{
    bool ok = false;
    // Base 16 also takes a leading 0x. "0x5A04" gives 0x5A04, "0x15A04" is cut to 0x5A04, and
    // "none" does not convert and gives 0, which the filter test and the listing treat as no id.
    const qulonglong value = text.toULongLong(&ok, 16);
    return ok ? quint16(value & 0xFFFF) : 0;
}

// The match is exact and case-sensitive: "USB" is recognised, while "usb" gives XMLFirmTypeNone.
// processChip() and the filter test both take that value to mean unrecognised.
ChipXMLInfo::_XMLFirmTypeConnection connectionFromText(const QString& text)
{
    if (text == QLatin1String("USB"))
        return ChipXMLInfo::XMLFirmTypeUSB;
    if (text == QLatin1String("TDB"))
        return ChipXMLInfo::XMLFirmTypeTDB;
    if (text == QLatin1String("FW"))
        return ChipXMLInfo::XMLFirmTypeFW;
    if (text == QLatin1String("PCI"))
        return ChipXMLInfo::XMLFirmTypePCI;
    return ChipXMLInfo::XMLFirmTypeNone;
}

const char* connectionText(ChipXMLInfo::_XMLFirmTypeConnection connection)
{
    switch (connection) {
    case ChipXMLInfo::XMLFirmTypeUSB:
        return "USB";
    case ChipXMLInfo::XMLFirmTypeTDB:
        return "TDB";
    case ChipXMLInfo::XMLFirmTypeFW:
        return "FW";
    case ChipXMLInfo::XMLFirmTypePCI:
        return "PCI";
    default:
        return nullptr;
    }
}

// Cuts the path back to the text before the last occurrence of `step`.
void leave(QString& elementPath, QLatin1StringView step)
{
    // The bar in the step keeps plural names apart: in "devices|device|chips|chip|" the step
    // "chip|" is found at position 21, not inside "chips|", which leaves "devices|device|chips|".
    const qsizetype at = elementPath.lastIndexOf(step);
    if (at >= 0)
        elementPath.truncate(at);
}

// Maps a rule path to the model's own text field. The test reads through the pointer and
// applyFilter() clears through it. Null means the path names another kind of field, so callers go
// on to deviceId() and deviceFlag(), which work the same way.
QString* deviceText(DeviceXMLInfo& device, const QString& path)
{
    if (path == kDevVendor)
        return &device.devVendor;
    if (path == kIconName)
        return &device.iconName;
    if (path == kIdFW)
        return &device.idFW;
    if (path == kMarketingName)
        return &device.marketingName;
    if (path == kMarketingModel)
        return &device.marketingModel;
    return nullptr;
}

quint16* deviceId(DeviceXMLInfo& device, const QString& path)
{
    if (path == kIdUSB)
        return &device.idUSB;
    if (path == kIdTHB)
        return &device.idTHB;
    if (path == kIdPCI)
        return &device.idPCI;
    return nullptr;
}

bool* deviceFlag(DeviceXMLInfo& device, const QString& path)
{
    if (path == kSupportsCommands)
        return &device.isSupportingKovixCommands;
    if (path == kHardwareIdAsSerial)
        return &device.isUsingHardwareIdAsSerial;
    if (path == kMultiInterface)
        return &device.isMultiInterface;
    if (path == kForceATA)
        return &device.forceATAforTHB;
    return nullptr;
}

bool isChipKey(const QString& path)
{
    return path == kChip || path == kChipVendor || path == kChipName || path == kChipConnection ||
           path == kChipResetable || path == kFirmwares;
}

bool isFirmwareKey(const QString& path)
{
    return path == kFirmware || path == kFirmVersion || path == kFirmBinary || path == kFirmIs4k;
}

// Applies `change` to the given firmware entry; with only a chip given, to every entry of that
// chip; with nothing given, to every entry of every chip.
template <typename Change>
void changeFirmwares(DeviceXMLInfo& device, const ChipXMLInfo* chip, const FirmXMLInfo* firmware,
                     Change change)
{
    // Addresses are turned into indexes before the non-const device.chips[c] below, since that
    // access may detach shared storage and leave chip and firmware pointing at the old copy.
    const int chipIndex = chip ? indexOfEntry(device.chips, chip) : -1;
    if (chip && chipIndex < 0)
        return;
    // Stays -1 when a firmware is given without its chip or is not in that chip's list; the loop
    // then changes nothing.
    const int firmwareIndex = (chip && firmware) ? indexOfEntry(chip->firmwares, firmware) : -1;
    for (int c = 0; c < device.chips.size(); ++c) {
        if (chip && c != chipIndex)
            continue;
        QVector<FirmXMLInfo>& firmwares = device.chips[c].firmwares;
        if (firmware) {
            if (firmwareIndex >= 0)
                change(firmwares, firmwareIndex);
            continue;
        }
        // Backwards, because change may remove entry f: with three entries, 2, 1 and 0 are
        // visited, and a removal shifts only entries already handled. changeChips() does the same.
        for (int f = firmwares.size() - 1; f >= 0; --f)
            change(firmwares, f);
    }
}

// Applies `change` to the given chip, or to every chip when none is given.
template <typename Change> void changeChips(DeviceXMLInfo& device, const ChipXMLInfo* chip, Change change)
{
    if (chip) {
        const int index = indexOfEntry(device.chips, chip);
        if (index >= 0)
            change(device.chips, index);
        return;
    }
    for (int c = device.chips.size() - 1; c >= 0; --c)
        change(device.chips, c);
}

} // namespace

DevicesXMLParser::DevicesXMLParser(const QString& path) : path(path)
{
    installBuiltInFilters();
}

// QObject cannot be copied, so the base is built anew. Nothing is taken from the source object:
// the new parser starts with the built-in rules, without the path or the devices.
DevicesXMLParser::DevicesXMLParser(const DevicesXMLParser& /*other*/) : QObject()
{
    installBuiltInFilters();
}

// Order matters here: the vendor rule must be appended first, because load() and filterDevice()
// evaluate filters.first() alone.
void DevicesXMLParser::installBuiltInFilters()
{
    // With equal set, the rule passes when devVendor is the configured vendor name. Another vendor
    // fails it, and as the target is the whole device, that model is left out.
    filters.append(XMLFilterElement(kDevice, kDevVendor, QStringLiteral(KOVIX_VENDOR_NAME), true));
    // Written as "0x" and four upper-case digits. Never evaluated: only the first rule counts.
    const QString makerId =
        QStringLiteral("%1").arg(KovixHardware::kAcceptedUSBProductIDs[0], 4, 16, QLatin1Char('0')).toUpper();
    filters.append(XMLFilterElement(kDevice, kIdUSB, QStringLiteral("0x") + makerId, false));
}

// Returns false when the file is missing, cannot be opened or is not well-formed XML. Entries are
// appended to devices, so a second call adds to the earlier ones, and those read before a parse
// error stay in the list.
bool DevicesXMLParser::load()
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return false;

    QXmlStreamReader reader(&file);
    QString elementPath;
    while (!reader.atEnd()) {
        advance(reader);
        if (!isStart(reader, QLatin1StringView("devices")))
            continue;
        const QXmlStreamAttributes attributes = reader.attributes();
        if (attributes.hasAttribute(QLatin1String("version")))
            version = attributes.value(QLatin1String("version")).toString();
        elementPath = QStringLiteral("devices|");
        // All the work is in the call: each round consumes one device entry, and the first tag
        // that is not a device start ends the list.
        while (processDevice(elementPath, reader)) {
        }
    }
    file.close();
    return !reader.hasError();
}

// Reads one device element and adds the model to devices unless the first rule rejects it. True
// means an entry was consumed, kept or not, so the caller goes on; false leaves the reader on the
// tag that ended the list.
bool DevicesXMLParser::processDevice(QString& elementPath, QXmlStreamReader& reader)
{
    advance(reader);
    if (reader.atEnd() || !isStart(reader, QLatin1StringView("device")))
        return false;

    elementPath += QLatin1String("device|");
    DeviceXMLInfo device;
    for (;;) {
        advance(reader);
        if (reader.atEnd())
            break;
        if (reader.isEndElement()) {
            if (reader.name() == QLatin1String("device"))
                break;
            continue;
        }
        if (!reader.isStartElement())
            continue;
        const QStringView name = reader.name();
        if (name == QLatin1String("idUSB")) {
            // readElementText() moves on to the closing tag of this element, and a child element
            // inside it raises a parse error. It also moves the reader that name looks into, so
            // name must not be used after it.
            device.idUSB = hexId(reader.readElementText());
        } else if (name == QLatin1String("idTHB")) {
            device.idTHB = hexId(reader.readElementText());
        } else if (name == QLatin1String("idPCI")) {
            device.idPCI = hexId(reader.readElementText());
        } else if (name == QLatin1String("idFW")) {
            device.idFW = reader.readElementText();
        } else if (name == QLatin1String("devVendor")) {
            device.devVendor = reader.readElementText();
        } else if (name == QLatin1String("iconName")) {
            device.iconName = reader.readElementText();
        } else if (name == QLatin1String("marketingName")) {
            device.marketingName = reader.readElementText();
        } else if (name == QLatin1String("marketingModel")) {
            device.marketingModel = reader.readElementText();
        } else if (name == QLatin1String("isSupportingKovixCommands")) {
            // Presence alone sets a flag: an element with the text "false" inside still gives
            // true, as its text is not looked at.
            device.isSupportingKovixCommands = true;
        } else if (name == QLatin1String("isUsingHardwareIdAsSerial")) {
            device.isUsingHardwareIdAsSerial = true;
        } else if (name == QLatin1String("isMultiInterface")) {
            device.isMultiInterface = true;
        } else if (name == QLatin1String("forceATAforTHB")) {
            device.forceATAforTHB = true;
        } else if (name == QLatin1String("chips")) {
            elementPath += QLatin1String("chips|");
            // Normally ends with the closing chips tag as the current token; the advance() at the
            // top of the loop then moves past it.
            while (processChip(elementPath, reader, device.chips)) {
            }
            leave(elementPath, QLatin1StringView("chips|"));
        }
    }
    leave(elementPath, QLatin1StringView("device|"));

    // Only the first rule counts.
    if (filters.isEmpty() || !checkConditionOnDevice(device, filters.first()))
        devices.append(device);
    return true;
}

bool DevicesXMLParser::processChip(QString& elementPath, QXmlStreamReader& reader,
                                   QVector<ChipXMLInfo>& chips)
{
    advance(reader);
    if (reader.atEnd() || !isStart(reader, QLatin1StringView("chip")))
        return false;

    elementPath += QLatin1String("chip|");
    ChipXMLInfo chip;
    for (;;) {
        advance(reader);
        // The name is enough to recognise the closing tag, because the opening chip tag was
        // consumed before the loop.
        if (reader.atEnd() || reader.name() == QLatin1String("chip"))
            break;
        if (!reader.isStartElement())
            continue;
        const QStringView name = reader.name();
        if (name == QLatin1String("vendor")) {
            chip.vendor = reader.readElementText();
        } else if (name == QLatin1String("name")) {
            chip.name = reader.readElementText();
        } else if (name == QLatin1String("connection")) {
            const ChipXMLInfo::_XMLFirmTypeConnection connection =
                connectionFromText(reader.readElementText());
            // Unrecognised text keeps the earlier value: "usb" after a valid "USB" leaves
            // XMLFirmTypeUSB, and on its own leaves XMLFirmTypeNone.
            if (connection != ChipXMLInfo::XMLFirmTypeNone)
                chip.connection = connection;
        } else if (name == QLatin1String("isResetable")) {
            chip.isResetable = true;
        } else if (name == QLatin1String("firmwares")) {
            elementPath += QLatin1String("firmwares|");
            while (processFirmware(elementPath, reader, chip.firmwares)) {
            }
            leave(elementPath, QLatin1StringView("firmwares|"));
        }
    }
    leave(elementPath, QLatin1StringView("chip|"));
    chips.append(chip);
    return true;
}

// Innermost level, with the same protocol as processDevice(): one entry per call, false at the end
// of the list. Entries keep their file order, which matters because the lookups and the filter
// test take the first match.
bool DevicesXMLParser::processFirmware(QString& elementPath, QXmlStreamReader& reader,
                                       QVector<FirmXMLInfo>& firmwares)
{
    advance(reader);
    if (reader.atEnd() || !isStart(reader, QLatin1StringView("firmware")))
        return false;

    elementPath += QLatin1String("firmware|");
    FirmXMLInfo firmware;
    for (;;) {
        advance(reader);
        if (reader.atEnd() || reader.name() == QLatin1String("firmware"))
            break;
        if (!reader.isStartElement())
            continue;
        const QStringView name = reader.name();
        if (name == QLatin1String("binaryPath"))
            firmware.binaryPath = reader.readElementText();
        else if (name == QLatin1String("version"))
            firmware.version = reader.readElementText();
        else if (name == QLatin1String("is4k"))
            firmware.is4k = true;
    }
    leave(elementPath, QLatin1StringView("firmware|"));
    firmwares.append(firmware);
    return true;
}

void DevicesXMLParser::addFilter(XMLFilterElement& filter)
{
    filters.append(filter);
}

// True means the model is to be dropped. The model may also be changed when the result is false,
// since a rule with a narrower target clears fields in place.
bool DevicesXMLParser::filterDevice(DeviceXMLInfo& device)
{
    return !filters.isEmpty() && checkConditionOnDevice(device, filters.first());
}

// Finds the field the key names, tests it and hands the outcome to applyFilter(). Without a rule
// value the test asks whether the field is present. Example: with equal true and value "A", a
// devVendor of "B" gives outcome false, the rule fails, and a whole-device target makes this
// return true. A test that does not apply, such as a chip key on a model without chips, returns
// false and changes nothing.
bool DevicesXMLParser::checkConditionOnDevice(DeviceXMLInfo& device, const XMLFilterElement& filter)
{
    const QString& key = filter.keyPath;
    const bool hasValue = !filter.values.isEmpty();
    const QString value = hasValue ? filter.values.first() : QString();
    // A test's outcome must equal `equal` for the rule to pass.
    const auto verdict = [&](bool outcome, const ChipXMLInfo* chip, const FirmXMLInfo* firmware) {
        // chip and firmware decide how far a change reaches: a device-level test passes nulls and
        // reaches all chips, while a chip-level test limits the change to the tested chip.
        return applyFilter(outcome == filter.equal, device, filter, chip, firmware);
    };

    if (QString* text = deviceText(device, key))
        return verdict(hasValue ? *text == value : !text->isEmpty(), nullptr, nullptr);
    if (quint16* id = deviceId(device, key)) {
        if (!hasValue)
            return verdict(*id != 0, nullptr, nullptr);
        // The whole number is compared: a rule value is not cut to 16 bits like a read id.
        bool converted = false;
        // A rule value of "0x15A04" therefore does not equal an id of 0x5A04. Text that does not
        // convert gives outcome false, which passes a rule whose equal is false.
        const qulonglong wanted = value.toULongLong(&converted, 16);
        return verdict(converted && wanted == *id, nullptr, nullptr);
    }
    // A list has no text to compare, so a rule that carries a value does not apply here; the flags
    // below are treated alike.
    if (key == kChips)
        return hasValue ? false : verdict(!device.chips.isEmpty(), nullptr, nullptr);
    if (bool* flag = deviceFlag(device, key))
        return hasValue ? false : verdict(*flag, nullptr, nullptr);

    if (isChipKey(key)) {
        if (device.chips.isEmpty())
            return false;
        // Chip tests look at the first chip alone. at() does not detach, so this is the address of
        // the entry itself, which changeChips() needs to find it again.
        const ChipXMLInfo* chip = &device.chips.at(0);
        if (key == kChip || key == kFirmwares)
            return hasValue ? false : verdict(true, chip, nullptr);
        if (key == kChipResetable)
            return hasValue ? false : verdict(chip->isResetable, chip, nullptr);
        if (key == kChipConnection) {
            if (!hasValue)
                return verdict(chip->connection != ChipXMLInfo::XMLFirmTypeNone, chip, nullptr);
            const ChipXMLInfo::_XMLFirmTypeConnection wanted = connectionFromText(value);
            // Without the first condition, an unrecognised rule text would match a chip that has
            // no connection, as both are XMLFirmTypeNone.
            return verdict(wanted != ChipXMLInfo::XMLFirmTypeNone && wanted == chip->connection, chip,
                           nullptr);
        }
        const QString& field = key == kChipVendor ? chip->vendor : chip->name;
        return verdict(hasValue ? field == value : !field.isEmpty(), chip, nullptr);
    }

    if (isFirmwareKey(key)) {
        // Past the empty-list check each path returns, so the first chip that has firmware
        // decides: with chip 0 empty and chip 1 holding two entries, entry 0 of chip 1 is tested.
        for (const ChipXMLInfo& chip : device.chips) {
            if (chip.firmwares.isEmpty())
                continue;
            const FirmXMLInfo* firmware = &chip.firmwares.at(0);
            if (key == kFirmware)
                return hasValue ? false : verdict(true, &chip, firmware);
            if (key == kFirmIs4k)
                return hasValue ? false : verdict(firmware->is4k, &chip, firmware);
            const QString& field = key == kFirmVersion ? firmware->version : firmware->binaryPath;
            return verdict(hasValue ? field == value : !field.isEmpty(), &chip, firmware);
        }
        return false;
    }
    return false;
}

// Acts on a failed rule. True asks the caller to drop the model; otherwise a known target is
// cleared in place and the model stays. Cleared means the value displayListDevice() leaves out:
// empty text, id 0, flag off, no connection or an empty list.
bool DevicesXMLParser::applyFilter(bool passed, DeviceXMLInfo& device, const XMLFilterElement& filter,
                                   const ChipXMLInfo* chip, const FirmXMLInfo* firmware)
{
    if (passed)
        return false;
    const QString& target = filter.targetPath;
    if (target == kDevice)
        return true;

    if (QString* text = deviceText(device, target)) {
        text->clear();
    } else if (quint16* id = deviceId(device, target)) {
        *id = 0;
    } else if (bool* flag = deviceFlag(device, target)) {
        *flag = false;
    } else if (target == kChips) {
        device.chips.clear();
    } else if (target == kChip) {
        // A test on one chip removes that chip; a device-level test passes no chip, and all of
        // them go. After a removal, chip no longer points at the tested entry and must not be used
        // again.
        changeChips(device, chip, [](QVector<ChipXMLInfo>& chips, int c) { chips.remove(c); });
    } else if (target == kChipVendor) {
        changeChips(device, chip, [](QVector<ChipXMLInfo>& chips, int c) { chips[c].vendor.clear(); });
    } else if (target == kChipName) {
        changeChips(device, chip, [](QVector<ChipXMLInfo>& chips, int c) { chips[c].name.clear(); });
    } else if (target == kChipConnection) {
        changeChips(device, chip, [](QVector<ChipXMLInfo>& chips, int c) {
            chips[c].connection = ChipXMLInfo::XMLFirmTypeNone;
        });
    } else if (target == kFirmwares) {
        changeChips(device, chip, [](QVector<ChipXMLInfo>& chips, int c) { chips[c].firmwares.clear(); });
    } else if (target == kFirmware) {
        changeFirmwares(device, chip, firmware, [](QVector<FirmXMLInfo>& list, int f) { list.remove(f); });
    } else if (target == kFirmVersion) {
        changeFirmwares(device, chip, firmware,
                        [](QVector<FirmXMLInfo>& list, int f) { list[f].version.clear(); });
    } else if (target == kFirmBinary) {
        changeFirmwares(device, chip, firmware,
                        [](QVector<FirmXMLInfo>& list, int f) { list[f].binaryPath.clear(); });
    } else if (target == kFirmIs4k) {
        changeFirmwares(device, chip, firmware,
                        [](QVector<FirmXMLInfo>& list, int f) { list[f].is4k = false; });
    }
    return false;
}

// Linear search in list order; with a duplicate id the first model wins. An idUSB of 0 finds the
// first model without a USB id. The pointer goes into devices, so it must not be kept across a
// change of the list, such as the appends in load().
const DeviceXMLInfo* DevicesXMLParser::findDevice(unsigned short idUSB) const
{
    for (const DeviceXMLInfo& device : devices) {
        if (device.idUSB == idUSB)
            return &device;
    }
    return nullptr;
}

DeviceXMLInfo* DevicesXMLParser::getDeviceInfo(unsigned short idUSB)
{
    for (DeviceXMLInfo& device : devices) {
        if (device.idUSB == idUSB)
            return &device;
    }
    return nullptr;
}

// The first chip with both the name and the connection decides. False can therefore mean not
// resetable, no such chip or no such model.
bool DevicesXMLParser::isDeviceResetable(unsigned short idUSB, ChipXMLInfo::_XMLFirmTypeConnection connection,
                                         const QString& chipName) const
{
    if (const DeviceXMLInfo* device = findDevice(idUSB)) {
        for (const ChipXMLInfo& chip : device->chips) {
            if (chip.name == chipName && chip.connection == connection)
                return chip.isResetable;
        }
    }
    return false;
}

// Returns the path of the first firmware whose is4k equals the argument. A matching chip without
// such an entry does not end the search, so a later chip of the same name and connection can still
// supply it.
QString DevicesXMLParser::getBinaryName(unsigned short idUSB, ChipXMLInfo::_XMLFirmTypeConnection connection,
                                        const QString& chipName, bool is4k) const
{
    if (const DeviceXMLInfo* device = findDevice(idUSB)) {
        for (const ChipXMLInfo& chip : device->chips) {
            if (chip.name != chipName || chip.connection != connection)
                continue;
            for (const FirmXMLInfo& firmware : chip.firmwares) {
                if (firmware.is4k == is4k)
                    return firmware.binaryPath;
            }
        }
    }
    return QString();
}

// Joins vendor and name of the first chip on that connection without a separator: "Ab" and "12"
// give "Ab12".
QString DevicesXMLParser::getGetVendorChip(unsigned short idUSB,
                                           ChipXMLInfo::_XMLFirmTypeConnection connection) const
{
    if (const DeviceXMLInfo* device = findDevice(idUSB)) {
        for (const ChipXMLInfo& chip : device->chips) {
            if (chip.connection == connection)
                return chip.vendor + chip.name;
        }
    }
    return QString();
}

QString DevicesXMLParser::getGetChip(unsigned short idUSB,
                                     ChipXMLInfo::_XMLFirmTypeConnection connection) const
{
    if (const DeviceXMLInfo* device = findDevice(idUSB)) {
        for (const ChipXMLInfo& chip : device->chips) {
            if (chip.connection == connection)
                return chip.name;
        }
    }
    return QString();
}

// Counterpart of getBinaryName(): the version selects the entry and is4k is the answer. False is
// also the result for an unknown model, chip or version, so it does not prove that a matching
// entry exists.
bool DevicesXMLParser::is4KMode(unsigned short idUSB, ChipXMLInfo::_XMLFirmTypeConnection connection,
                                const QString& chipName, const QString& version) const
{
    if (const DeviceXMLInfo* device = findDevice(idUSB)) {
        for (const ChipXMLInfo& chip : device->chips) {
            if (chip.name != chipName || chip.connection != connection)
                continue;
            for (const FirmXMLInfo& firmware : chip.firmwares) {
                if (firmware.version == version)
                    return firmware.is4k;
            }
        }
    }
    return false;
}

// Writes the list as XML with the element names load() reads. Missing values are left out rather
// than written empty, and the reader's defaults stand in for them. Models the rule rejected during
// load() do not appear, since they were not added to devices.
QString DevicesXMLParser::displayListDevice() const
{
    const auto line = [](QString& out, const char* format, const QString& field) {
        if (!field.isEmpty())
            out += QString::fromLatin1(format).arg(field);
    };
    const auto idLine = [](QString& out, const char* format, quint16 id) {
        // Four digits with leading zeros, in lower case: 0x5A04 is written as 0x5a04 and 4 as
        // 0x0004; hexId() reads both back.
        if (id != 0)
            out += QString::fromLatin1(format).arg(id, 4, 16, QLatin1Char('0'));
    };
    const auto flagLine = [](QString& out, const char* text, bool flag) {
        if (flag)
            out += QLatin1String(text);
    };

    QString out = QStringLiteral("<devices");
    if (!version.isEmpty())
        out += QStringLiteral(" version='") + version + QLatin1Char('\'');
    out += QLatin1String(">\n");
    for (const DeviceXMLInfo& device : devices) {
        out += QLatin1String("\t<device>\n");
        line(out, "\t\t<devVendor>%1</devVendor>\n", device.devVendor);
        line(out, "\t\t<iconName>%1</iconName>\n", device.iconName);
        idLine(out, "\t\t<idUSB>0x%1</idUSB>\n", device.idUSB);
        idLine(out, "\t\t<idTHB>0x%1</idTHB>\n", device.idTHB);
        idLine(out, "\t\t<idPCI>0x%1</idPCI>\n", device.idPCI);
        line(out, "\t\t<idFW>%1</idFW>\n", device.idFW);
        line(out, "\t\t<marketingName>%1</marketingName>\n", device.marketingName);
        line(out, "\t\t<marketingModel>%1</marketingModel>\n", device.marketingModel);
        flagLine(out, "\t\t<isSupportingKovixCommands/>\n", device.isSupportingKovixCommands);
        flagLine(out, "\t\t<isUsingHardwareIdAsSerial/>\n", device.isUsingHardwareIdAsSerial);
        flagLine(out, "\t\t<isMultiInterface/>\n", device.isMultiInterface);
        flagLine(out, "\t\t<forceATAforTHB/>\n", device.forceATAforTHB);
        if (!device.chips.isEmpty()) {
            out += QLatin1String("\t\t<chips>\n");
            for (const ChipXMLInfo& chip : device.chips) {
                out += QLatin1String("\t\t\t<chip>\n");
                line(out, "\t\t\t\t<vendor>%1</vendor>\n", chip.vendor);
                line(out, "\t\t\t\t<name>%1</name>\n", chip.name);
                if (const char* connection = connectionText(chip.connection))
                    out += QStringLiteral("\t\t\t\t<connection>%1</connection>\n")
                               .arg(QLatin1String(connection));
                flagLine(out, "\t\t\t\t<isResetable/>\n", chip.isResetable);
                if (!chip.firmwares.isEmpty()) {
                    out += QLatin1String("\t\t\t\t<firmwares>\n");
                    for (const FirmXMLInfo& firmware : chip.firmwares) {
                        out += QLatin1String("\t\t\t\t\t<firmware>\n");
                        line(out, "\t\t\t\t\t\t<version>%1</version>\n", firmware.version);
                        flagLine(out, "\t\t\t\t\t\t<is4k/>\n", firmware.is4k);
                        line(out, "\t\t\t\t\t\t<binaryPath>%1</binaryPath>\n", firmware.binaryPath);
                        out += QLatin1String("\t\t\t\t\t</firmware>\n");
                    }
                    out += QLatin1String("\t\t\t\t</firmwares>\n");
                }
                out += QLatin1String("\t\t\t</chip>\n");
            }
            out += QLatin1String("\t\t</chips>\n");
        }
        out += QLatin1String("\t</device>\n");
    }
    out += QLatin1String("</devices>\n");
    return out;
}

bool DevicesXMLParser::exportToXMLFile(const QString& /*path*/)
{
    return false;
}

} // namespace Kovix
