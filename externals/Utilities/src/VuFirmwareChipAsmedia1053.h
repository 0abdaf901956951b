/*
 * Gives the shared ASMedia code this chip's lookup name and its signature byte, 75.
 */
#pragma once

#include "VuFirmwareChipAsmedia.h"

namespace Kovix {

class VuFirmwareChipAsmedia1053 : public VuFirmwareChipAsmedia
{
public:
    std::string firmwareChipName() override { return "Asmedia1053"; }
    unsigned char getFirmwareSignature() override { return 75; }
};

} // namespace Kovix
