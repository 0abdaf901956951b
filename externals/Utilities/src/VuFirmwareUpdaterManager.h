// One instance of every supported bridge chip, found by name. The manager owns its chips.
#pragma once

#include <string>
#include <vector>

namespace Kovix {

class VuFirmwareChip;

class VuFirmwareUpdaterManager
{
public:
    // The 1153, 1053, 1051, 1051E and 1092 chips, in that order.
    VuFirmwareUpdaterManager();
    virtual ~VuFirmwareUpdaterManager();
    VuFirmwareUpdaterManager(const VuFirmwareUpdaterManager&) = delete;
    VuFirmwareUpdaterManager& operator=(const VuFirmwareUpdaterManager&) = delete;

    // The first chip whose name equals `name` exactly; null when none does.
    VuFirmwareChip* getFirmwareChip(const std::string& name);
    std::vector<std::string> getFirmwareChipNameList();

private:
    std::vector<VuFirmwareChip*> _chips;
};

} // namespace Kovix
