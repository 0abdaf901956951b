// A simulated drive as the SCSI device behind a nub.
#pragma once

#include <KovixKernel/SCSIDevice.h>

namespace KovixSim {
class SimulatedDrive;
}

namespace KovixKernel {

class SimulatedSCSIDevice : public SCSIDevice
{
public:
    // Not owned: the drive lives until the simulation is cleared, after its nub left.
    explicit SimulatedSCSIDevice(KovixSim::SimulatedDrive* drive) : drive_(drive) {}

    SCSIOutcome execute(const uint8_t* cdb, std::size_t cdbLength, DataDirection direction, uint8_t* data,
                        std::size_t length, uint32_t timeoutMs) override;
    bool acceptsOpen() override;

private:
    KovixSim::SimulatedDrive* drive_;
};

} // namespace KovixKernel
