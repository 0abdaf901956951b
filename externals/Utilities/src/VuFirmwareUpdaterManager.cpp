/*
 * Creates the chip objects once and hands out plain pointers to them, so a caller must neither
 * delete a chip nor use it after the manager is gone. Lookup and listing both ask the chips for
 * their names, in the order of construction.
 */
#include "VuFirmwareUpdaterManager.h"

#include "VuFirmwareChipAsmedia1051.h"
#include "VuFirmwareChipAsmedia1051E.h"
#include "VuFirmwareChipAsmedia1053.h"
#include "VuFirmwareChipAsmedia1092.h"
#include "VuFirmwareChipAsmedia1153.h"

namespace Kovix {

VuFirmwareUpdaterManager::VuFirmwareUpdaterManager()
    : _chips{new VuFirmwareChipAsmedia1153, new VuFirmwareChipAsmedia1053, new VuFirmwareChipAsmedia1051,
             new VuFirmwareChipAsmedia1051E, new VuFirmwareChipAsmedia1092}
{
}

VuFirmwareUpdaterManager::~VuFirmwareUpdaterManager()
{
    // Deleting through the base pointer runs the derived destructors, which are virtual.
    for (VuFirmwareChip* chip : _chips)
        delete chip;
}

VuFirmwareChip* VuFirmwareUpdaterManager::getFirmwareChip(const std::string& name)
{
    for (VuFirmwareChip* chip : _chips) {
        if (chip->firmwareChipName() == name)
            return chip;
    }
    return nullptr;
}

std::vector<std::string> VuFirmwareUpdaterManager::getFirmwareChipNameList()
{
    std::vector<std::string> names;
    for (VuFirmwareChip* chip : _chips)
        names.push_back(chip->firmwareChipName());
    return names;
}

} // namespace Kovix
