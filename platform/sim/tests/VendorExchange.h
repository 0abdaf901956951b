// Vendor request sectors sent to a simulated drive the way the SCSI transport sends them:
// SMART WRITE LOG then SMART READ LOG, each in an ATA PASS-THROUGH(12) command block.
#pragma once

#include <KovixSim/SimulatedDrive.h>

#include <array>
#include <cstring>

using Sector = std::array<uint8_t, 512>;

inline Sector Request(uint8_t sequence, uint8_t command, uint8_t subcommand,
                      std::initializer_list<uint8_t> payload = {})
{
    Sector s{};
    std::memcpy(s.data(), "KOVIX000", 8);
    s[8] = 'W';
    s[9] = sequence;
    s[10] = command;
    s[12] = subcommand;
    s[13] = static_cast<uint8_t>(payload.size() >> 8);
    s[14] = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), s.begin() + 15);
    return s;
}

inline std::array<uint8_t, 12> SmartLogCDB(bool write, uint8_t device = 0x4F)
{
    return {0xA1,
            uint8_t(write ? 0x0A : 0x08),
            uint8_t(write ? 0x06 : 0x0E),
            uint8_t(write ? 0xD6 : 0xD5),
            1,
            0,
            0x4F,
            0xC2,
            device,
            0xB0,
            0,
            0};
}

// Write and read; the reply, or the outcome of the step that failed.
inline KovixSim::ScsiOutcome Exchange(KovixSim::SimulatedDrive& drive, Sector request, Sector& reply,
                                      uint32_t timeoutMs = 10000)
{
    const auto write = SmartLogCDB(true);
    KovixSim::ScsiOutcome outcome = drive.execute(
        write.data(), write.size(), KovixSim::DataDirection::ToDevice, request.data(), 512, timeoutMs);
    if (!outcome.delivered || outcome.taskStatus != 0)
        return outcome;
    const auto read = SmartLogCDB(false);
    return drive.execute(read.data(), read.size(), KovixSim::DataDirection::FromDevice, reply.data(), 512,
                         timeoutMs);
}
