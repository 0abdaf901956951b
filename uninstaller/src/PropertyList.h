// Reads an Apple property list (XML or binary) into Qt values: dictionaries as QVariantMap,
// arrays as QVariantList, strings, booleans, integers, reals, data and dates.
#pragma once

#include <QVariantMap>

// The dictionary at the top of data; false when data is not a property list or its top is not
// a dictionary.
bool ReadPropertyListDictionary(const QByteArray& data, QVariantMap* dictionary);
