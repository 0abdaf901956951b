// Decoding one reply sector: a vendor command whose reply comes straight back from a replaying
// SMART device through the ATA transport, so that the header check and the decoding are most of
// what is measured; beside it the header check alone, and as the baseline in the same run the
// replaying device's own write and read of the two sectors, without the transport.
#include "ReplayingSmartDevice.h"
#include "VuSCSIKovixCommand.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <unistd.h>

using Kovix::VuSCSIKovixCMD_Data;
using Kovix::VuSCSIKovixCommand;

namespace {

// The transport prints its set-up lines on standard output; keep them out of the report.
class QuietStdout
{
public:
    QuietStdout() : saved_(dup(STDOUT_FILENO))
    {
        std::fflush(stdout);
        if (FILE* null = std::fopen("/dev/null", "w")) {
            dup2(fileno(null), STDOUT_FILENO);
            std::fclose(null);
        }
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

void setLength(uint8_t* sector, uint16_t length)
{
    sector[13] = uint8_t(length >> 8);
    sector[14] = uint8_t(length);
}

void BM_DecodeRaidVolume(benchmark::State& state)
{
    ReplayingMachine machine;
    uint8_t reply[512] = {};
    reply[17] = 5;
    reply[18] = 0x80;
    std::memcpy(reply + 19, "VOLUME", 6);
    reply[55] = 8;
    std::memset(reply + 56, 0x11, 4); // eight members, all OK
    machine.device->setReply(reply, sizeof reply, ReplayingSmartDevice::EchoAll);
    std::unique_ptr<VuSCSIKovixCommand> command;
    {
        QuietStdout quiet;
        command.reset(new VuSCSIKovixCommand(machine.drive, VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS));
    }
    std::vector<std::pair<unsigned int, VuSCSIKovixCommand::_HDD_Status>> members;
    members.reserve(128);
    VuSCSIKovixCommand::_RAID_Type type;
    VuSCSIKovixCommand::_RAID_Status status;
    unsigned int count;
    for (auto _ : state) {
        members.clear();
        benchmark::DoNotOptimize(command->do_GET_RAID_STATUS_LUN(0, 8, &type, &status, nullptr, nullptr,
                                                                 nullptr, nullptr, &count, &members));
    }
}
BENCHMARK(BM_DecodeRaidVolume);

// Two button entries, the first pressed.
void setButtonsReply(ReplayingSmartDevice& device)
{
    uint8_t reply[512] = {};
    setLength(reply, 3);
    reply[15] = 2;
    reply[16] = 0x81;
    device.setReply(reply, sizeof reply, ReplayingSmartDevice::EchoAll);
}

void BM_DecodeButtons(benchmark::State& state)
{
    ReplayingMachine machine;
    setButtonsReply(*machine.device);
    std::unique_ptr<VuSCSIKovixCommand> command;
    {
        QuietStdout quiet;
        command.reset(new VuSCSIKovixCommand(machine.drive, VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS));
    }
    std::vector<std::pair<VuSCSIKovixCommand::_button_type, VuSCSIKovixCommand::_button_status>> buttons;
    unsigned char count;
    for (auto _ : state)
        benchmark::DoNotOptimize(command->do_GET_BUTTON_STATUS_cmd(count, buttons));
}
BENCHMARK(BM_DecodeButtons);

// Baseline: the request sector written to the replaying device and the reply read back.
void BM_ReplayingDeviceDirect(benchmark::State& state)
{
    ReplayingSmartDevice device;
    setButtonsReply(device);
    VuSCSIKovixCMD_Data request;
    std::memset(request.bytes, 0, sizeof request.bytes);
    std::memcpy(request.bytes, "KOVIX000W", 9);
    request.bytes[10] = 0x20;
    uint8_t answer[512];
    for (auto _ : state) {
        device.writeLogAtAddress(0, request.bytes, 512);
        device.readLogAtAddress(0, answer, 512);
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_ReplayingDeviceDirect);

void BM_CheckReplyHeader(benchmark::State& state)
{
    VuSCSIKovixCommand command(nullptr, VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
    VuSCSIKovixCMD_Data sector;
    VuSCSIKovixCommand::KovixCommandParameter parameter;
    command.create_GET_CAPABILITIES_cmd(sector, parameter);
    sector.bytes[8] = 'R';
    setLength(sector.bytes, 4);
    for (auto _ : state)
        benchmark::DoNotOptimize(command.checkResultBuffer(sector, parameter));
}
BENCHMARK(BM_CheckReplyHeader);

} // namespace

BENCHMARK_MAIN();
