#pragma once

#include <QVector>

namespace Kovix {

// Index of the list entry that is the very object at `entry` (compared by address), or -1.
// constData() keeps a shared list from detaching, which would move its entries away from the
// caller's address.
template <typename T> int indexOfEntry(const QVector<T>& list, const T* entry)
{
    const T* data = list.constData();
    for (int i = 0; i < list.size(); ++i) {
        if (data + i == entry)
            return i;
    }
    return -1;
}

} // namespace Kovix
