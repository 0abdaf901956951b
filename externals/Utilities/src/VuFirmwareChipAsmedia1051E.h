/*
 * Differs from the 1051 class in its name alone: the signature byte is also 90.
 */
#pragma once

#include "VuFirmwareChipAsmedia.h"

namespace Kovix {

class VuFirmwareChipAsmedia1051E : public VuFirmwareChipAsmedia
{
public:
    std::string firmwareChipName() override { return "Asmedia1051E"; }
    unsigned char getFirmwareSignature() override { return 90; }
};

} // namespace Kovix
