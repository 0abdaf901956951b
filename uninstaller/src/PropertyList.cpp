/*
 * Converts property list bytes into nested Qt values through libplist. ReadPropertyListDictionary
 * parses the bytes, holds the node tree until it returns and gives the root to toVariant, which
 * calls itself for the children of arrays and dictionaries. The caller's map is written only once
 * the whole tree is converted, so a failure leaves it as it was.
 */
#include "PropertyList.h"

#include <QDateTime>

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

namespace {

// Nesting deeper than this is refused rather than walked.
constexpr int maxDepth = 64;

struct PlistFree
{
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistHolder = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// Copies a string that libplist allocated and then frees it, so the pointer must not be used
// afterwards. Null gives a null string.
QString takeString(char* text)
{
    QString value = QString::fromUtf8(text);
    std::free(text);
    return value;
}

// The root has depth 0, so a node at depth 64 is still read and one at 65 fails; that false passes
// up through each level and fails the whole read.
bool toVariant(plist_t node, int depth, QVariant* value)
{
    if (depth > maxDepth)
        return false;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t flag = 0;
        plist_get_bool_val(node, &flag);
        *value = flag != 0;
        return true;
    }
    case PLIST_UINT: {
        uint64_t number = 0;
        plist_get_uint_val(node, &number);
        *value = static_cast<qulonglong>(number);
        return true;
    }
    case PLIST_REAL: {
        double number = 0;
        plist_get_real_val(node, &number);
        *value = number;
        return true;
    }
    case PLIST_STRING: {
        char* text = nullptr;
        plist_get_string_val(node, &text);
        *value = takeString(text);
        return true;
    }
    case PLIST_DATA: {
        char* bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        *value = QByteArray(bytes, static_cast<qsizetype>(length));
        std::free(bytes);
        return true;
    }
    case PLIST_DATE: {
        int32_t seconds = 0, microseconds = 0;
        // The cast to qint64 comes before the multiplication because 32 bits would overflow past
        // 2147483 seconds, about 25 days. 86400 seconds and 500000 microseconds give 86400500 ms,
        // which is 2001-01-02 00:00:00.500.
        plist_get_date_val(node, &seconds, &microseconds);
        // Property-list dates count from 2001-01-01 UTC.
        *value = QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).addMSecs(qint64(seconds) * 1000 + microseconds / 1000);
        return true;
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t count = plist_array_get_size(node);
        for (uint32_t i = 0; i < count; ++i) {
            QVariant item;
            if (!toVariant(plist_array_get_item(node, i), depth + 1, &item))
                return false;
            list.append(item);
        }
        *value = list;
        return true;
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        bool ok = true;
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            // A null item marks the end. The key is ours to free on each path: here, after a
            // failed value, or inside takeString.
            if (item == nullptr) {
                std::free(key);
                break;
            }
            QVariant itemValue;
            if (!toVariant(item, depth + 1, &itemValue)) {
                std::free(key);
                ok = false;
                break;
            }
            map.insert(takeString(key), itemValue);
        }
        std::free(it);
        *value = map;
        return ok;
    }
    default:
        // Keys and keyed-archive ids have no meaning here.
        *value = QVariant();
        return true;
    }
}

} // namespace

bool ReadPropertyListDictionary(const QByteArray& data, QVariantMap* dictionary)
{
    // The parser takes the length as a uint32_t, so a larger size must be refused before the cast
    // cuts it short.
    if (data.isEmpty() || data.size() > 0x7fffffff)
        return false;
    plist_t root = nullptr;
    plist_from_memory(data.constData(), static_cast<uint32_t>(data.size()), &root);
    PlistHolder holder(root);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT)
        return false;
    QVariant value;
    if (!toVariant(root, 0, &value))
        return false;
    *dictionary = value.toMap();
    return true;
}
