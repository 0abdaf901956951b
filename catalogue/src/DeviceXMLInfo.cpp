#include "DeviceXMLInfo.h"

namespace Kovix {

namespace {

// Index of the list entry that is the very object `entry`, or -1. constData() keeps a shared
// list from detaching, which would move its entries away from the caller's address.
template <typename T> int indexOfEntry(const QVector<T>& list, const T& entry)
{
    const T* data = list.constData();
    for (int i = 0; i < list.size(); ++i) {
        if (data + i == &entry)
            return i;
    }
    return -1;
}

} // namespace

FirmXMLInfo::FirmXMLInfo(bool is4k, const QString& binaryPath, const QString& version)
    : binaryPath(binaryPath), version(version), is4k(is4k)
{
}

void ChipXMLInfo::replaceFirm(const FirmXMLInfo& entry, FirmXMLInfo replacement)
{
    const int index = indexOfEntry(firmwares, entry);
    if (index >= 0)
        firmwares[index] = std::move(replacement);
}

void ChipXMLInfo::removeThisFirm(const FirmXMLInfo& entry)
{
    const int index = indexOfEntry(firmwares, entry);
    if (index >= 0)
        firmwares.remove(index);
}

void DeviceXMLInfo::replaceChip(const ChipXMLInfo& entry, ChipXMLInfo& replacement)
{
    const int index = indexOfEntry(chips, entry);
    if (index >= 0)
        chips[index] = replacement;
}

void DeviceXMLInfo::removeThisChip(const ChipXMLInfo& entry)
{
    const int index = indexOfEntry(chips, entry);
    if (index >= 0)
        chips.remove(index);
}

XMLFilterElement::XMLFilterElement(const QString& targetPath, const QString& keyPath, const QString& value,
                                   bool equal)
    : targetPath(targetPath), equal(equal), keyPath(keyPath), values{value}
{
}

} // namespace Kovix
