/*
 * Edits the firmware and chip lists of a catalogue entry in place, and builds a filter rule from a
 * single value. When indexOfEntry() does not find the entry passed, the list stays as it is.
 */
#include "DeviceXMLInfo.h"
#include "ListEntry.h"

namespace Kovix {

FirmXMLInfo::FirmXMLInfo(bool is4k, const QString& binaryPath, const QString& version)
    : binaryPath(binaryPath), version(version), is4k(is4k)
{
}

void ChipXMLInfo::replaceFirm(const FirmXMLInfo& entry, FirmXMLInfo replacement)
{
    // The index is taken before the non-const operator[], which may detach shared storage and so
    // change the address being looked for.
    const int index = indexOfEntry(firmwares, &entry);
    if (index >= 0)
        firmwares[index] = std::move(replacement);
}

void ChipXMLInfo::removeThisFirm(const FirmXMLInfo& entry)
{
    const int index = indexOfEntry(firmwares, &entry);
    if (index >= 0)
        firmwares.remove(index);
}

void DeviceXMLInfo::replaceChip(const ChipXMLInfo& entry, ChipXMLInfo& replacement)
{
    const int index = indexOfEntry(chips, &entry);
    if (index >= 0)
        chips[index] = replacement;
}

void DeviceXMLInfo::removeThisChip(const ChipXMLInfo& entry)
{
    const int index = indexOfEntry(chips, &entry);
    if (index >= 0)
        chips.remove(index);
}

XMLFilterElement::XMLFilterElement(const QString& targetPath, const QString& keyPath, const QString& value,
                                   bool equal)
    : targetPath(targetPath), equal(equal), keyPath(keyPath), values{value}
{
}

} // namespace Kovix
