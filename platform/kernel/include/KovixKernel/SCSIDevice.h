// What a SCSI peripheral nub sends its tasks to: the hardware behind it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KovixKernel {

enum class DataDirection
{
    None,
    ToDevice,
    FromDevice,
};

struct SCSIOutcome
{
    bool delivered = false;  // false: the device was not reached or did not answer in time
    bool timedOut = false;   // with delivered false: the time-out passed
    uint8_t taskStatus = 0;  // with delivered true: the SCSI status
    uint8_t sense[252] = {}; // with CHECK CONDITION
    std::size_t senseLength = 0;
    uint64_t transferred = 0;
};

class SCSIDevice
{
public:
    virtual ~SCSIDevice() = default;
    // Runs one command block. `data` holds `length` bytes: read by the device for ToDevice,
    // written by it for FromDevice. Returns within about `timeoutMs`.
    virtual SCSIOutcome execute(const uint8_t* cdb, std::size_t cdbLength, DataDirection direction,
                                uint8_t* data, std::size_t length, uint32_t timeoutMs) = 0;
    // Whether a client may open the device now.
    virtual bool acceptsOpen() { return true; }
};

} // namespace KovixKernel
