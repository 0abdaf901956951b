/*
 * Supplies the lookup name and image signature byte 90 to the shared ASMedia bridge code.
 */
#pragma once

#include "VuFirmwareChipAsmedia.h"

namespace Kovix {

class VuFirmwareChipAsmedia1051 : public VuFirmwareChipAsmedia
{
public:
    std::string firmwareChipName() override { return "Asmedia1051"; }
    unsigned char getFirmwareSignature() override { return 90; }
};

} // namespace Kovix
