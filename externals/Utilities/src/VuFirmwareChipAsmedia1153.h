/*
 * Gives the shared ASMedia code this chip's lookup name and its signature byte, 60.
 */
#pragma once

#include "VuFirmwareChipAsmedia.h"

namespace Kovix {

class VuFirmwareChipAsmedia1153 : public VuFirmwareChipAsmedia
{
public:
    std::string firmwareChipName() override { return "Asmedia1153"; }
    unsigned char getFirmwareSignature() override { return 60; }
};

} // namespace Kovix
