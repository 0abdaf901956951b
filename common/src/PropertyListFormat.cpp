#include "PropertyListFormat.h"

#include <QDateTime>
#include <QIODevice>
#include <QStringList>
#include <QTimeZone>
#include <QtDebug>

#include <plist/plist.h>

#include <limits>
#include <memory>

namespace {

// A settings file is small; anything bigger than this is not one of ours.
constexpr qint64 MaxFileSize = 64 * 1024 * 1024;
// Nesting beyond this is refused rather than followed.
constexpr int MaxDepth = 64;

struct PlistDeleter
{
    void operator()(void* node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Property-list dates count seconds from 2001-01-01 UTC.
const QDateTime& plistEpoch()
{
    static const QDateTime epoch(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
    return epoch;
}

// A "/" inside a dictionary key would read as a group separator: it travels as "%2F", and a
// "%" that would make a literal "%2F" or "%25" look like an escape travels as "%25".
QString escapeKey(const QString& key)
{
    QString escaped;
    escaped.reserve(key.size());
    for (qsizetype i = 0; i < key.size(); ++i) {
        const QChar c = key.at(i);
        if (c == QLatin1Char('/')) {
            escaped += QLatin1String("%2F");
        } else if (c == QLatin1Char('%') &&
                   (key.mid(i + 1, 2) == QLatin1String("2F") || key.mid(i + 1, 2) == QLatin1String("25"))) {
            escaped += QLatin1String("%25");
        } else {
            escaped += c;
        }
    }
    return escaped;
}

QString unescapeKey(const QString& key)
{
    if (!key.contains(QLatin1Char('%')))
        return key;
    QString plain;
    plain.reserve(key.size());
    for (qsizetype i = 0; i < key.size(); ++i) {
        const QStringView rest = QStringView(key).mid(i + 1, 2);
        if (key.at(i) == QLatin1Char('%') && rest == QLatin1String("2F")) {
            plain += QLatin1Char('/');
            i += 2;
        } else if (key.at(i) == QLatin1Char('%') && rest == QLatin1String("25")) {
            plain += QLatin1Char('%');
            i += 2;
        } else {
            plain += key.at(i);
        }
    }
    return plain;
}

quint64 bigEndian(const char* bytes, int size)
{
    quint64 value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | quint8(bytes[i]);
    return value;
}

// libplist 2.2 aborts on an assertion when it hands out a dictionary key that holds a NUL
// character, which a binary list can carry. Such a file is not ours: look at every string
// object of a binary list before libplist parses it, and refuse the file when one holds a NUL
// or the object table does not hold together.
bool binaryStringsAreClean(const QByteArray& data)
{
    constexpr qsizetype HeaderSize = 8;
    constexpr qsizetype TrailerSize = 32;
    if (data.size() < HeaderSize + TrailerSize)
        return false;
    const char* bytes = data.constData();
    const qsizetype end = data.size() - TrailerSize;
    const char* trailer = bytes + end;
    const int offsetSize = quint8(trailer[6]);
    const quint64 objects = bigEndian(trailer + 8, 8);
    const quint64 tableOffset = bigEndian(trailer + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || tableOffset < quint64(HeaderSize) || tableOffset > quint64(end) ||
        objects > (quint64(end) - tableOffset) / quint64(offsetSize))
        return false;
    for (quint64 i = 0; i < objects; ++i) {
        const quint64 offset = bigEndian(bytes + tableOffset + i * quint64(offsetSize), offsetSize);
        if (offset < quint64(HeaderSize) || offset >= tableOffset)
            return false;
        const quint8 marker = quint8(bytes[offset]);
        const int kind = marker >> 4;
        if (kind != 0x5 && kind != 0x6) // ASCII and UTF-16 strings
            continue;
        quint64 position = offset + 1;
        quint64 length = marker & 0x0F;
        if (length == 0x0F) {
            if (position >= tableOffset || (quint8(bytes[position]) >> 4) != 0x1)
                return false;
            const int sizeBytes = 1 << (quint8(bytes[position]) & 0x0F);
            if (sizeBytes > 8 || position + 1 + quint64(sizeBytes) > tableOffset)
                return false;
            length = bigEndian(bytes + position + 1, sizeBytes);
            position += 1 + quint64(sizeBytes);
        }
        const quint64 unit = kind == 0x5 ? 1 : 2;
        if (length > (tableOffset - position) / unit)
            return false;
        for (quint64 c = 0; c < length; ++c) {
            const char* at = bytes + position + c * unit;
            if (at[0] == 0 && (unit == 1 || at[1] == 0))
                return false;
        }
    }
    return true;
}

bool toVariant(plist_t node, int depth, QVariant& value);

// Calls visit(key, item) for each entry of a dictionary, in order, until it returns false.
template <typename Visit> bool forEachEntry(plist_t dict, Visit visit)
{
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(dict, &iter);
    if (iter == nullptr)
        return true;
    bool ok = true;
    while (ok) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(dict, iter, &key, &item);
        const QString name = QString::fromUtf8(key);
        free(key);
        if (item == nullptr)
            break;
        ok = visit(name, item);
    }
    free(iter);
    return ok;
}

// Values of types the settings cannot hold are left out; only nesting too deep fails.
bool insertValue(QVariantMap& map, const QString& key, plist_t item, int depth)
{
    QVariant value;
    if (!toVariant(item, depth, value))
        return false;
    if (value.isValid())
        map.insert(key, value);
    return true;
}

bool dictionaryToMap(plist_t dict, int depth, QVariantMap& map)
{
    return forEachEntry(
        dict, [&](const QString& key, plist_t item) { return insertValue(map, key, item, depth + 1); });
}

bool toVariant(plist_t node, int depth, QVariant& value)
{
    if (depth > MaxDepth)
        return false;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        value = bool(b);
        return true;
    }
    case PLIST_UINT: {
        // libplist keeps every integer in its unsigned type; negative ones come back as their
        // two's complement.
        uint64_t raw = 0;
        plist_get_uint_val(node, &raw);
        const qint64 number = qint64(raw);
        if (number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max())
            value = int(number);
        else
            value = qlonglong(number);
        return true;
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        value = d;
        return true;
    }
    case PLIST_STRING: {
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        value = QString::fromUtf8(text, qsizetype(length));
        return true;
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        value = QByteArray(bytes, qsizetype(length));
        return true;
    }
    case PLIST_DATE: {
        int32_t sec = 0;
        int32_t usec = 0;
        plist_get_date_val(node, &sec, &usec);
        value = plistEpoch().addMSecs(qint64(sec) * 1000 + usec / 1000);
        return true;
    }
    case PLIST_UID: {
        uint64_t uid = 0;
        plist_get_uid_val(node, &uid);
        value = qulonglong(uid);
        return true;
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t count = plist_array_get_size(node);
        for (uint32_t i = 0; i < count; ++i) {
            QVariant item;
            if (!toVariant(plist_array_get_item(node, i), depth + 1, item))
                return false;
            list.append(item);
        }
        value = list;
        return true;
    }
    case PLIST_DICT: {
        QVariantMap map;
        if (!dictionaryToMap(node, depth, map))
            return false;
        value = map;
        return true;
    }
    default:
        return true;
    }
}

// The top dictionary and the dictionaries below it become groups of the settings.
bool readGroup(plist_t dict, const QString& prefix, int depth, QSettings::SettingsMap& map)
{
    if (depth > MaxDepth)
        return false;
    return forEachEntry(dict, [&](const QString& name, plist_t item) {
        const QString key = prefix + escapeKey(name);
        if (plist_get_node_type(item) == PLIST_DICT)
            return readGroup(item, key + QLatin1Char('/'), depth + 1, map);
        return insertValue(map, key, item, depth + 1);
    });
}

plist_t fromVariant(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::UnknownType:
        return plist_new_string("");
    case QMetaType::Bool:
        return plist_new_bool(value.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Char:
    case QMetaType::SChar:
        return plist_new_uint(uint64_t(value.toLongLong()));
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UChar:
        return plist_new_uint(value.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return plist_new_real(value.toDouble());
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return plist_new_data(bytes.constData(), uint64_t(bytes.size()));
    }
    case QMetaType::QDateTime:
    case QMetaType::QDate: {
        const qint64 ms = plistEpoch().msecsTo(value.toDateTime());
        return plist_new_date(int32_t(ms / 1000), int32_t((ms % 1000) * 1000));
    }
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        plist_t array = plist_new_array();
        for (const QVariant& item : value.toList()) {
            if (plist_t node = fromVariant(item))
                plist_array_append_item(array, node);
        }
        return array;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        plist_t dict = plist_new_dict();
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (plist_t node = fromVariant(it.value()))
                plist_dict_set_item(dict, it.key().toUtf8().constData(), node);
        }
        return dict;
    }
    default:
        if (value.canConvert<QString>())
            return plist_new_string(value.toString().toUtf8().constData());
        qWarning() << "Property list: no representation for a value of type" << value.typeName();
        return nullptr;
    }
}

bool readDevice(QIODevice& device, QSettings::SettingsMap& map)
{
    if (device.size() > MaxFileSize) {
        map.clear();
        return false;
    }
    return PropertyListFormat::read(device.readAll(), map);
}

bool writeDevice(QIODevice& device, const QSettings::SettingsMap& map)
{
    const QByteArray xml = PropertyListFormat::write(map);
    return !xml.isEmpty() && device.write(xml) == xml.size();
}

} // namespace

QSettings::Format PropertyListFormat::format()
{
    static const QSettings::Format registered =
        QSettings::registerFormat(QStringLiteral("plist"), readDevice, writeDevice, Qt::CaseSensitive);
    return registered;
}

bool PropertyListFormat::read(const QByteArray& data, QSettings::SettingsMap& map)
{
    map.clear();
    if (data.isEmpty())
        return true;
    if (data.size() > MaxFileSize)
        return false;
    if (plist_is_binary(data.constData(), uint32_t(data.size())) && !binaryStringsAreClean(data)) {
        qWarning() << "Property list: the settings file is a damaged binary list; read as empty";
        return false;
    }
    plist_t node = nullptr;
    plist_from_memory(data.constData(), uint32_t(data.size()), &node);
    const PlistPtr root(node);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
        qWarning()
            << "Property list: the settings file is not a property list with a dictionary; read as empty";
        return false;
    }
    if (!readGroup(root.get(), QString(), 0, map)) {
        qWarning() << "Property list: the settings file nests too deeply; read as empty";
        map.clear();
        return false;
    }
    return true;
}

QByteArray PropertyListFormat::write(const QSettings::SettingsMap& map)
{
    const PlistPtr root(plist_new_dict());
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const QStringList path = it.key().split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (path.isEmpty())
            continue;
        plist_t group = root.get();
        for (qsizetype i = 0; i + 1 < path.size(); ++i) {
            const QByteArray name = unescapeKey(path.at(i)).toUtf8();
            plist_t child = plist_dict_get_item(group, name.constData());
            if (child == nullptr || plist_get_node_type(child) != PLIST_DICT) {
                // A group and a value of the same name cannot share a dictionary key: the
                // group wins.
                if (child != nullptr)
                    qWarning() << "Property list: value" << path.mid(0, i + 1).join(QLatin1Char('/'))
                               << "replaced by a group of the same name";
                child = plist_new_dict();
                plist_dict_set_item(group, name.constData(), child);
            }
            group = child;
        }
        const QByteArray name = unescapeKey(path.last()).toUtf8();
        plist_t existing = plist_dict_get_item(group, name.constData());
        if (existing != nullptr && plist_get_node_type(existing) == PLIST_DICT)
            continue; // the group of the same name, written first, wins
        if (plist_t node = fromVariant(it.value()))
            plist_dict_set_item(group, name.constData(), node);
    }
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    QByteArray result(xml, qsizetype(length));
    plist_to_xml_free(xml);
    return result;
}
