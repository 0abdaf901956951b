// Any command block and data, and any request sector, sent to a drive: an answer, never a crash
// or a read or write outside the buffers.
#include <KovixSim/SimulatedDrive.h>

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Two drives, one per kind of bridge chip; the first input byte picks one.
    static KovixSim::SimulatedDrive* drives[2] = {nullptr, nullptr};
    static KovixSim::SimulatedDrive* made = [] {
        KovixSim::DriveState state;
        state.capabilities = 0xFF;
        state.buttons = {0x00, 0x80};
        state.raidSlots = 255;
        state.raidDiskBits.assign(40, 0xAA);
        state.raidVolumes = {
            KovixSim::RaidVolume{3, 0, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", std::vector<uint8_t>(200, 1)}};
        state.smartSlots = state.identifySlots = 4;
        state.serial = "A very long serial number";
        state.deviceName = "A name longer than sixteen bytes";
        state.bridge = KovixSim::BridgeChip::Asmedia1153;
        state.bridgeVersion = {1, 2, 3, 4, 5, 6};
        drives[0] = new KovixSim::SimulatedDrive("asmedia1153", state);
        state.bridge = KovixSim::BridgeChip::Asmedia1092;
        state.bridgeVersion = {1, 2, 3, 4, 5, 6, 7, 8};
        drives[1] = new KovixSim::SimulatedDrive("asmedia1092", state);
        return drives[0];
    }();
    (void)made;
    if (size < 18)
        return 0;
    KovixSim::SimulatedDrive* drive = drives[data[0] >> 7];
    const size_t cdbLength = (data[0] & 0x7F) % 17;
    const auto direction = static_cast<KovixSim::DataDirection>(data[1] % 3);
    // Exactly cdbLength bytes, so that reading past the command block shows.
    const std::vector<uint8_t> cdb(data + 2, data + 2 + cdbLength);
    std::vector<uint8_t> buffer(data + 18, data + size);
    buffer.resize(std::max<size_t>(buffer.size(), 512));
    const size_t length = (size - 18) % (buffer.size() + 1);
    drive->execute(cdb.empty() ? data : cdb.data(), cdbLength, direction, buffer.data(), length, 1000);

    uint8_t request[512] = {};
    std::memcpy(request, "KOVIX000W", 9);
    std::memcpy(request + 9, data + 18, std::min<size_t>(size - 18, 503));
    uint8_t reply[512];
    drive->answer(request, reply);
    return 0;
}
