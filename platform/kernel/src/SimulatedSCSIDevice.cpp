/*
 * Adapts a simulated drive to the kernel's device interface. A command's direction is translated
 * to the simulation's enum, the drive runs it on the caller's buffer, and the answer is copied
 * back field by field. Without a drive, commands return an untouched outcome and opens are
 * accepted.
 */
#include <KovixKernel/SimulatedSCSIDevice.h>
#include <KovixSim/SimulatedDrive.h>
#include <cstring>

namespace KovixKernel {

SCSIOutcome SimulatedSCSIDevice::execute(const uint8_t* cdb, std::size_t cdbLength, DataDirection direction,
                                         uint8_t* data, std::size_t length, uint32_t timeoutMs)
{
    SCSIOutcome outcome;
    if (!drive_)
        return outcome;
    // The two layers have separate enums, so values are mapped by name and not cast.
    KovixSim::DataDirection simDirection = KovixSim::DataDirection::None;
    if (direction == DataDirection::ToDevice)
        simDirection = KovixSim::DataDirection::ToDevice;
    else if (direction == DataDirection::FromDevice)
        simDirection = KovixSim::DataDirection::FromDevice;
    KovixSim::ScsiOutcome answer = drive_->execute(cdb, cdbLength, simDirection, data, length, timeoutMs);
    outcome.delivered = answer.delivered;
    outcome.timedOut = answer.timedOut;
    outcome.taskStatus = answer.taskStatus;
    // Limited to the size of the answer's array, so a larger reported length cannot make the copy
    // read past it.
    outcome.senseLength = answer.senseLength < sizeof answer.sense ? answer.senseLength : sizeof answer.sense;
    std::memcpy(outcome.sense, answer.sense, outcome.senseLength);
    outcome.transferred = answer.transferred;
    return outcome;
}

bool SimulatedSCSIDevice::acceptsOpen()
{
    // With no drive there is nobody to refuse, so the open goes ahead.
    return !drive_ || !drive_->refusesOpen();
}

} // namespace KovixKernel
