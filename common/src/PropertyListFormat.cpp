#include "PropertyListFormat.h"

#include "CommonLog.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QHash>
#include <QIODevice>
#include <QSet>
#include <QStringList>
#include <QTimeZone>

#include <plist/plist.h>

#include <limits>
#include <memory>
#include <vector>

namespace {

using PropertyListFormat::MaxFileSize;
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

// A dictionary key of the file, from a group or key name of the settings library.
QByteArray plainKeyUtf8(QStringView key)
{
    if (!key.contains(QLatin1Char('%')))
        return key.toUtf8();
    return unescapeKey(key.toString()).toUtf8();
}

quint64 bigEndian(const char* bytes, int size)
{
    quint64 value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | quint8(bytes[i]);
    return value;
}

// libplist 2.2 builds its tree recursively, once per reference to an object, and frees it
// recursively: a few hundred bytes of binary list can ask it for more levels than a stack holds
// or for billions of nodes, and an XML list for any depth. It also aborts on an assertion when
// it hands out a dictionary key that holds a NUL character, which a binary list can carry.
// Such files are not ours: look at them before libplist parses them.
constexpr int MaxParseDepth = 2 * MaxDepth;
// Far more than a settings file holds; a list that unfolds beyond it would also be written back
// unfolded, and read again at every access.
constexpr quint64 MaxParseNodes = 1u << 16;

// The object table of a binary list ("bplist00", objects, offset table, 32-byte trailer).
class BinaryList
{
public:
    // False when the trailer and the offset table do not hold together.
    bool load(const QByteArray& data)
    {
        constexpr qsizetype TrailerSize = 32;
        if (data.size() < HeaderSize + TrailerSize)
            return false;
        _bytes = data.constData();
        const quint64 end = quint64(data.size() - TrailerSize);
        const char* trailer = _bytes + end;
        _offsetSize = quint8(trailer[6]);
        _refSize = quint8(trailer[7]);
        _objects = bigEndian(trailer + 8, 8);
        _top = bigEndian(trailer + 16, 8);
        _tableOffset = bigEndian(trailer + 24, 8);
        return _offsetSize >= 1 && _offsetSize <= 8 && _refSize >= 1 && _refSize <= 8 &&
               _tableOffset >= quint64(HeaderSize) && _tableOffset <= end &&
               _objects <= (end - _tableOffset) / quint64(_offsetSize) && _top < _objects;
    }

    // Refuses a string object with a NUL in it, a table that points outside the objects, and
    // a tree that refers to itself, nests deeper than MaxParseDepth or unfolds into more than
    // MaxParseNodes nodes.
    bool isSafe() const
    {
        for (quint64 i = 0; i < _objects; ++i) {
            if (!stringIsClean(i))
                return false;
        }
        return treeIsSmall();
    }

private:
    static constexpr qsizetype HeaderSize = 8;

    struct Object
    {
        int kind = 0;         // high nibble of the marker
        quint64 length = 0;   // element count, byte count or code units
        quint64 contents = 0; // offset of what follows the marker and the length
    };

    bool object(quint64 index, Object& object) const
    {
        const quint64 offset = bigEndian(_bytes + _tableOffset + index * quint64(_offsetSize), _offsetSize);
        if (offset < quint64(HeaderSize) || offset >= _tableOffset)
            return false;
        const quint8 marker = quint8(_bytes[offset]);
        object.kind = marker >> 4;
        object.length = marker & 0x0F;
        object.contents = offset + 1;
        if (object.length != 0x0F)
            return true;
        // A longer length follows as an integer object of 1, 2, 4 or 8 bytes.
        const quint64 position = object.contents;
        if (position >= _tableOffset || (quint8(_bytes[position]) >> 4) != 0x1)
            return false;
        const int sizeBytes = 1 << (quint8(_bytes[position]) & 0x0F);
        if (sizeBytes > 8 || position + 1 + quint64(sizeBytes) > _tableOffset)
            return false;
        object.length = bigEndian(_bytes + position + 1, sizeBytes);
        object.contents = position + 1 + quint64(sizeBytes);
        return true;
    }

    bool stringIsClean(quint64 index) const
    {
        Object string;
        if (!object(index, string))
            return false;
        if (string.kind != 0x5 && string.kind != 0x6) // ASCII and UTF-16 strings
            return true;
        const quint64 unit = string.kind == 0x5 ? 1 : 2;
        if (string.length > (_tableOffset - string.contents) / unit)
            return false;
        for (quint64 c = 0; c < string.length; ++c) {
            const char* at = _bytes + string.contents + c * unit;
            if (at[0] == 0 && (unit == 1 || at[1] == 0))
                return false;
        }
        return true;
    }

    // The references an array, a set or a dictionary (keys, then values) holds; none for others.
    bool references(quint64 index, quint64& first, quint64& count) const
    {
        Object container;
        if (!object(index, container))
            return false;
        first = container.contents;
        count = 0;
        if (container.kind != 0xA && container.kind != 0xC && container.kind != 0xD)
            return true;
        const quint64 perEntry = container.kind == 0xD ? 2 : 1;
        if (container.length > (_tableOffset - first) / (quint64(_refSize) * perEntry))
            return false;
        count = container.length * perEntry;
        return true;
    }

    quint64 reference(quint64 first, quint64 i) const
    {
        return bigEndian(_bytes + first + i * quint64(_refSize), _refSize);
    }

    // Walks the tree from the top object as libplist would unfold it, visiting each object
    // once: the nodes below an object shared by several references are counted once per
    // reference, as libplist copies them.
    bool treeIsSmall() const
    {
        struct Level
        {
            quint64 index;
            quint64 first;
            quint64 count;
            quint64 next;
            quint64 nodes;
        };
        QHash<quint64, quint64> nodesBelow; // objects done: the nodes each unfolds into
        QSet<quint64> open;                 // objects on the current path
        std::vector<Level> path;
        const auto enter = [&](quint64 index) {
            Level level{index, 0, 0, 0, 1};
            if (int(path.size()) >= MaxParseDepth || !references(index, level.first, level.count))
                return false;
            open.insert(index);
            path.push_back(level);
            return true;
        };
        if (!enter(_top))
            return false;
        while (!path.empty()) {
            Level& level = path.back();
            quint64 nodes = 0;
            if (level.next < level.count) {
                const quint64 child = reference(level.first, level.next++);
                if (child >= _objects || open.contains(child))
                    return false;
                const auto done = nodesBelow.constFind(child);
                if (done == nodesBelow.constEnd()) {
                    if (!enter(child))
                        return false;
                    continue;
                }
                nodes = done.value();
            } else {
                nodes = level.nodes;
                nodesBelow.insert(level.index, nodes);
                open.remove(level.index);
                path.pop_back();
                if (path.empty())
                    break;
            }
            path.back().nodes += nodes;
            if (path.back().nodes > MaxParseNodes)
                return false;
        }
        return true;
    }

    const char* _bytes = nullptr;
    int _offsetSize = 0;
    int _refSize = 0;
    quint64 _objects = 0;
    quint64 _top = 0;
    quint64 _tableOffset = 0;
};

// The element nesting of an XML list, which libplist follows recursively. Comments, character
// data and declarations hold no elements.
bool xmlNestingIsShallow(const QByteArray& data)
{
    int depth = 0;
    qsizetype at = 0;
    while ((at = data.indexOf('<', at)) >= 0) {
        const QByteArrayView rest = QByteArrayView(data).sliced(at);
        const auto skipPast = [&](const char* start, const char* end) {
            at = data.indexOf(end, at + qsizetype(qstrlen(start)));
            if (at >= 0)
                at += qsizetype(qstrlen(end));
        };
        if (rest.startsWith("<!--")) {
            skipPast("<!--", "-->");
            continue;
        }
        if (rest.startsWith("<![CDATA[")) {
            skipPast("<![CDATA[", "]]>");
            continue;
        }
        const qsizetype close = data.indexOf('>', at + 1);
        if (close < 0)
            break;
        const char second = rest.size() > 1 ? rest.at(1) : '\0';
        if (second == '/') {
            depth = qMax(0, depth - 1);
        } else if (second != '?' && second != '!' && data.at(close - 1) != '/' && ++depth > MaxParseDepth) {
            return false;
        }
        at = close + 1;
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
        // An empty dictionary has no key of its own to become a group of: it stays a value.
        if (plist_get_node_type(item) == PLIST_DICT && plist_dict_get_size(item) > 0)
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
        CommonLog::warning(QStringLiteral("Property list: no representation for a value of type %1")
                               .arg(QString::fromLatin1(value.typeName())),
                           "PropertyListFormat::write");
        return nullptr;
    }
}

bool readDevice(QIODevice& device, QSettings::SettingsMap& map)
{
    QString reason;
    bool ok = false;
    if (device.size() > MaxFileSize) {
        map.clear();
        reason = QStringLiteral("larger than a settings file can be");
    } else {
        ok = PropertyListFormat::read(device.readAll(), map, &reason);
    }
    PropertyListFormat::ReadWatch::note(ok, reason);
    return ok;
}

thread_local PropertyListFormat::ReadWatch* currentWatch = nullptr;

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

bool PropertyListFormat::read(const QByteArray& data, QSettings::SettingsMap& map, QString* reason)
{
    const auto refuse = [&](const char* why) {
        map.clear();
        if (reason != nullptr)
            *reason = QString::fromLatin1(why);
        return false;
    };
    map.clear();
    if (data.isEmpty())
        return true;
    if (data.size() > MaxFileSize)
        return refuse("larger than a settings file can be");
    if (plist_is_binary(data.constData(), uint32_t(data.size()))) {
        BinaryList list;
        if (!list.load(data) || !list.isSafe())
            return refuse("a damaged binary property list");
    } else if (!xmlNestingIsShallow(data)) {
        return refuse("a property list nested too deeply");
    }
    plist_t node = nullptr;
    plist_from_memory(data.constData(), uint32_t(data.size()), &node);
    const PlistPtr root(node);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
        return refuse("not a property list with a dictionary at its top");
    if (!readGroup(root.get(), QString(), 0, map))
        return refuse("a property list nested too deeply");
    return true;
}

PropertyListFormat::ReadWatch::ReadWatch() : _previous(currentWatch)
{
    currentWatch = this;
}

PropertyListFormat::ReadWatch::~ReadWatch()
{
    currentWatch = _previous;
}

void PropertyListFormat::ReadWatch::note(bool ok, const QString& reason)
{
    if (ReadWatch* watch = currentWatch) {
        ++watch->_reads;
        watch->_failed = !ok;
        watch->_reason = ok ? QString() : reason;
    }
}

QByteArray PropertyListFormat::write(const QSettings::SettingsMap& map)
{
    const PlistPtr root(plist_new_dict());
    // The map is sorted, so the keys of one group come one after another: the groups of the
    // previous key stay open, and a key looks up only the groups it does not share with it.
    struct OpenGroup
    {
        QStringView name;
        plist_t dict;
    };
    std::vector<OpenGroup> open;
    std::vector<QStringView> path;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        path.clear();
        for (QStringView part : QStringView(it.key()).tokenize(QLatin1Char('/'), Qt::SkipEmptyParts))
            path.push_back(part);
        if (path.empty())
            continue;
        size_t depth = 0;
        while (depth < open.size() && depth + 1 < path.size() && open[depth].name == path[depth])
            ++depth;
        open.resize(depth);
        plist_t group = depth == 0 ? root.get() : open.back().dict;
        for (size_t i = depth; i + 1 < path.size(); ++i) {
            const QByteArray name = plainKeyUtf8(path[i]);
            plist_t child = plist_dict_get_item(group, name.constData());
            if (child == nullptr || plist_get_node_type(child) != PLIST_DICT) {
                // A group and a value of the same name cannot share a dictionary key: the
                // group wins.
                if (child != nullptr) {
                    QStringList names;
                    for (size_t j = 0; j <= i; ++j)
                        names << path[j].toString();
                    CommonLog::warning(
                        QStringLiteral("Property list: value %1 replaced by a group of the same name")
                            .arg(names.join(QLatin1Char('/'))),
                        "PropertyListFormat::write");
                }
                child = plist_new_dict();
                plist_dict_set_item(group, name.constData(), child);
            }
            open.push_back({path[i], child});
            group = child;
        }
        const QByteArray name = plainKeyUtf8(path.back());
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
