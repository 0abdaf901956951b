// Any bytes as a hardware file: a refusal with a message or a description, never a crash.
#include "../src/HardwareFile.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KovixSim::HardwareDescription hardware;
    std::string error;
    const bool good = KovixSim::ParseHardware(std::string(reinterpret_cast<const char*>(data), size),
                                              "fuzz.xml", hardware, error);
    if (good == error.empty())
        return 0;
    __builtin_trap(); // a result must come with a message exactly when it is a refusal
}
