/*
 * Checks the simulated drive by sending it raw command blocks and comparing reply bytes, sense
 * data and the drive's own state. Vendor requests travel as a sector written by one SMART log
 * command and answered by the next; the bridge tests send operation codes and block reads
 * directly. DuvoState() gives the usual starting state, and each test builds its own drives, so
 * nothing carries over between tests. Faults, presses and alerts must be set before the exchange
 * that is to show them.
 */
#include "VendorExchange.h"

#include <IOKit/IOReturn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

namespace {

using namespace KovixSim;

// Expected reply bytes in the tables below come from these values, so the two change together: the
// six capability flags return as 0x77, and apm returns in byte 17 of the eco reply.
DriveState DuvoState()
{
    DriveState s;
    s.capabilities = CapabilityLED | CapabilityAlert | CapabilityRAID | CapabilityEco | CapabilityIdentify |
                     CapabilityButton;
    s.identityNumber1 = 0x010400;
    s.identityNumber2 = 0x000102;
    s.serial = "KVXDV001";
    s.deviceName = "Duvo USB";
    s.temperatureAlertSupported = s.fanAlertSupported = s.raidAlertSupported = true;
    s.buzzerSupported = true;
    s.ecoFlags = 0x20;
    s.apm = 0x80;
    s.buttons = {0x00, 0x00};
    s.blueLed = true;
    s.raidPresent = true;
    s.raidValue1 = 1;
    s.raidSlots = 2;
    s.raidDiskBits = {0x03};
    s.raidVolumes = {RaidVolume{1, 0, "RAID1", {MemberOK, MemberOK}}};
    s.smartSlots = s.identifySlots = 2;
    s.model = "Kovix Duvo";
    s.diskSerial = "KVXDV0000001";
    s.firmware = "0104";
    return s;
}

// Reads the big-endian payload length: bytes 0x01, 0x00 give 256, which the low byte alone would
// show as 0.
unsigned Length(const Sector& reply)
{
    return (unsigned(reply[13]) << 8) | reply[14];
}

// One row of the command table. Reply bytes are numbered from the start of the sector, so the
// first payload byte is 15.
struct CommandCase
{
    const char* name;
    uint8_t command, subcommand;
    std::vector<uint8_t> payload;
    unsigned replyLength;
    std::vector<std::pair<int, uint8_t>> replyBytes; // sector byte, value
};

void PrintTo(const CommandCase& c, std::ostream* out)
{
    *out << c.name;
}

class VendorCommand : public testing::TestWithParam<CommandCase>
{
};

TEST_P(VendorCommand, ReplyEchoesTheHeaderAndCarriesTheState)
{
    const CommandCase& c = GetParam();
    SimulatedDrive drive("duvo", DuvoState());
    // The payload is copied in afterwards because Request() takes an initializer list, not a
    // vector. Byte 13 stays 0, so a payload here may have at most 255 bytes.
    Sector request = Request(0x05, c.command, c.subcommand);
    std::copy(c.payload.begin(), c.payload.end(), request.begin() + 15);
    request[14] = static_cast<uint8_t>(c.payload.size());
    Sector reply{};
    const ScsiOutcome outcome = Exchange(drive, request, reply);
    ASSERT_TRUE(outcome.delivered);
    ASSERT_EQ(outcome.taskStatus, 0);
    EXPECT_EQ(outcome.transferred, 512u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.data()), 9), "KOVIX000R");
    EXPECT_EQ(reply[9], 0x05);
    EXPECT_EQ(reply[10], c.command);
    EXPECT_EQ(reply[11], 0);
    EXPECT_EQ(reply[12], c.subcommand);
    EXPECT_EQ(Length(reply), c.replyLength);
    for (const auto& byte : c.replyBytes)
        EXPECT_EQ(reply[byte.first], byte.second) << "byte " << byte.first;
}

// Lengths count from byte 15. Metadata: two 3-byte numbers fill 15 to 20, the serial starts at 21
// and the name at 30; 31 bytes end at 45, which leaves 16 for the name. RAID volume: 42 bytes end
// at 56, the last byte checked.
INSTANTIATE_TEST_SUITE_P(
    Commands, VendorCommand,
    testing::Values(
        CommandCase{"capabilities", 0x10, 0x00, {}, 4, {{15, 0x77}, {16, 0}, {17, 0}, {18, 0}}},
        CommandCase{
            "metadata",
            0x40,
            0x00,
            {},
            31,
            {{15, 0x01}, {16, 0x04}, {17, 0x00}, {20, 0x02}, {21, 'K'}, {28, '1'}, {30, 'D'}, {38, 0}}},
        CommandCase{"alertCapabilities", 0x80, 0x00, {}, 2, {{15, 0x80}, {16, 0xE0}}},
        CommandCase{"alertStatus", 0x80, 0x02, {}, 4, {{15, 0x00}, {18, 0x00}}},
        CommandCase{"eco", 0x60, 0x00, {}, 3, {{15, 0x20}, {16, 0}, {17, 0x80}}},
        CommandCase{"buttons", 0x20, 0x00, {}, 3, {{15, 2}, {16, 0}, {17, 0}}},
        CommandCase{"led", 0x90, 0x00, {}, 3, {{17, 0x01}}},
        CommandCase{
            "raidGlobal", 0x50, 0x00, {0, 0}, 38, {{17, 0x80}, {18, 1}, {19, 2}, {20, 0}, {21, 0x03}}},
        CommandCase{"raidVolume", 0x50, 0x00, {1, 0}, 42, {{17, 1}, {18, 0}, {19, 'R'}, {55, 2}, {56, 0x11}}},
        CommandCase{"smartSlots", 0xA0, 0x00, {}, 1, {{15, 2}}},
        CommandCase{"identifySlot", 0xA1, 0x01, {1, 0}, 256, {{15, 0x40}, {16, 0x00}}}));

TEST(SimulatedDrive, SettingCommandsChangeTheState)
{
    SimulatedDrive drive("duvo", DuvoState());
    Sector reply{};
    Sector name = Request(0, 0x40, 0x01, {0x80, 'B', 'a', 'c', 'k', 'u', 'p'});
    // The payload is a lead byte and a 16-byte name field, 1 + 16 = 17. Request() leaves zeros
    // after the seven bytes given, and they end the name at "Backup".
    name[14] = 17;
    ASSERT_TRUE(Exchange(drive, name, reply).delivered);
    EXPECT_EQ(reply[11], 0);
    ASSERT_TRUE(Exchange(drive, Request(1, 0x90, 0x01, {1, 0}), reply).delivered);
    // This request carries standby code 12. The next one, led by 0x40, carries 0 and counts as a
    // standby request, so the state ends with code 0 and one request.
    ASSERT_TRUE(Exchange(drive, Request(2, 0x61, 0x00, {0x00, 12, 0x80}), reply).delivered);
    ASSERT_TRUE(Exchange(drive, Request(3, 0x61, 0x00, {0x40, 0, 0}), reply).delivered);
    ASSERT_TRUE(Exchange(drive, Request(4, 0x80, 0x01, {0}), reply).delivered);

    const DriveState s = drive.state();
    EXPECT_EQ(s.deviceName, "Backup");
    EXPECT_FALSE(s.blueLed);
    EXPECT_EQ(s.standbyCode, 0);
    EXPECT_EQ(s.standbyRequests, 1u);
    EXPECT_FALSE(s.buzzerEnabled);
    EXPECT_EQ(drive.requestCount(), 5u);
}

TEST(SimulatedDrive, PressesAndAlertsAreReportedAsTheyHappen)
{
    SimulatedDrive drive("duvo", DuvoState());
    Sector reply{};
    drive.pressButton(true);
    // Byte 15 holds the count, so entry 0 is byte 16 and entry 1, the one pressButton(true) marks,
    // is byte 17.
    ASSERT_TRUE(Exchange(drive, Request(0, 0x20, 0x00), reply).delivered);
    EXPECT_EQ(reply[16], 0x00);
    EXPECT_EQ(reply[17], 0x01); // the long-press entry
    ASSERT_TRUE(Exchange(drive, Request(1, 0x20, 0x00), reply).delivered);
    EXPECT_EQ(reply[17], 0x00); // reported once

    drive.setAlert("fan", true);
    ASSERT_TRUE(Exchange(drive, Request(2, 0x80, 0x02), reply).delivered);
    EXPECT_EQ(reply[15], 0x81); // buzzer sounding, level 1
    EXPECT_EQ(reply[18], 0x40);
    // Subcommand 3 silences the buzzer and leaves the alert standing: they are separate state.
    ASSERT_TRUE(Exchange(drive, Request(3, 0x80, 0x03), reply).delivered);
    EXPECT_FALSE(drive.state().buzzerActive);
    EXPECT_TRUE(drive.state().fanAlert);
}

TEST(SimulatedDrive, ButtonReportKeepsCountAndLengthInStepPastACountByte)
{
    DriveState s = DuvoState();
    // A count byte cannot hold 300; cut to 8 bits it would read 300 - 256 = 44 and disagree with
    // the length. The reply stops at 255 entries instead, in bytes 16 to 270, and byte 271 stays
    // 0.
    s.buttons.assign(300, 0x01);
    SimulatedDrive drive("many", s);
    Sector reply{};
    ASSERT_TRUE(Exchange(drive, Request(0, 0x20, 0x00), reply).delivered);
    EXPECT_EQ(reply[15], 255);
    EXPECT_EQ(Length(reply), 256u); // count + 1, as the reader checks
    EXPECT_EQ(reply[15 + 255], 0x01);
    EXPECT_EQ(reply[15 + 256], 0x00);
}

TEST(SimulatedDrive, RefusesWhatItCannotDo)
{
    DriveState s = DuvoState();
    s.capabilities = CapabilityLED;
    SimulatedDrive drive("small", s);
    Sector reply{};
    ASSERT_TRUE(Exchange(drive, Request(7, 0x50, 0x00, {0, 0}), reply).delivered);
    EXPECT_EQ(reply[11], 1); // no RAID capability
    ASSERT_TRUE(Exchange(drive, Request(8, 0x33, 0x00), reply).delivered);
    EXPECT_EQ(reply[11], 0xFF); // unknown command
    // Slot 5 is past the two that DuvoState() sets. A refusal still echoes the sequence number, so
    // a host can match it to its request.
    for (const Sector& bad : {Request(9, 0x90, 0x01, {2, 1}), Request(10, 0xA0, 0xD0, {5, 0})}) {
        ASSERT_TRUE(Exchange(drive, bad, reply).delivered);
        EXPECT_EQ(reply[9], bad[9]);
        EXPECT_EQ(reply[11], 2); // a bad parameter: a LED request of another kind, a slot it lacks
        EXPECT_EQ(Length(reply), 0u);
    }
    EXPECT_TRUE(drive.state().blueLed);
    Sector garbage{};
    // The reply buffer still holds the last refusal, so an all-zero sector shows that the read ran
    // and overwrote it.
    ASSERT_TRUE(Exchange(drive, garbage, reply).delivered);
    EXPECT_EQ(reply, Sector{}); // no request, no reply header

    // READ(10) of one block at address 0xFFFFFFFF. Task status 2 is CHECK CONDITION; sense byte 2
    // holds the key, 5 for an illegal request, and byte 12 the additional code, 0x21 for an
    // address out of range.
    const uint8_t readOutside[10] = {0x28, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0};
    uint8_t block[512];
    const ScsiOutcome outcome = drive.execute(readOutside, 10, DataDirection::FromDevice, block, 512, 1000);
    EXPECT_EQ(outcome.taskStatus, 2);
    EXPECT_EQ(outcome.sense[2], 0x05);
    EXPECT_EQ(outcome.sense[12], 0x21);
}

// The log commands carry the register word of the drive's model: a block with the other
// model's device byte, or with its length anywhere but in blocks in the sector count, is refused
// and the request is not taken.
TEST(SimulatedDrive, RefusesALogBlockItsModelDoesNotSend)
{
    const struct
    {
        const char* what;
        uint8_t modelDevice; // what the drive's model sends
        uint8_t device;      // byte 8 of the block
        uint8_t lengthBits;  // bits 0-2 of byte 2
        // 0x0B, aborted command, answers the other model's register word; 0x05, illegal request,
        // answers a wrong length field.
        uint8_t senseKey;    // 0: answered
    } cases[] = {
        {"single-interface model", 0x4F, 0x4F, 0x06, 0},
        {"multi-interface model", 0xA0, 0xA0, 0x06, 0},
        {"multi-interface word to a single-interface model", 0x4F, 0xA0, 0x06, 0x0B},
        {"single-interface word to a multi-interface model", 0xA0, 0x4F, 0x06, 0x0B},
        {"length in bytes", 0x4F, 0x4F, 0x02, 0x05},
        {"length in the features field", 0x4F, 0x4F, 0x05, 0x05},
        {"no length", 0x4F, 0x4F, 0x04, 0x05},
    };
    for (const auto& c : cases) {
        DriveState s = DuvoState();
        s.smartDevice = c.modelDevice;
        SimulatedDrive drive("duvo", s);
        Sector request = Request(3, 0x10, 0x00);
        Sector reply{};
        auto write = SmartLogCDB(true, c.device);
        auto read = SmartLogCDB(false, c.device);
        // Bits 0-1 say which field holds the length and bit 2 says it is in blocks. Bit 3, the
        // transfer direction, must survive: with length bits 0x02 the read's 0x0E becomes 0x0A and
        // the write's 0x06 becomes 0x02.
        write[2] = static_cast<uint8_t>((write[2] & ~0x07) | c.lengthBits);
        read[2] = static_cast<uint8_t>((read[2] & ~0x07) | c.lengthBits);
        // Sent without Exchange(), which builds its own blocks and stops after a refused write;
        // here the read must be tried and refused too.
        const ScsiOutcome written =
            drive.execute(write.data(), write.size(), DataDirection::ToDevice, request.data(), 512, 1000);
        const ScsiOutcome answered =
            drive.execute(read.data(), read.size(), DataDirection::FromDevice, reply.data(), 512, 1000);
        for (const ScsiOutcome& outcome : {written, answered}) {
            ASSERT_TRUE(outcome.delivered) << c.what;
            EXPECT_EQ(outcome.taskStatus, c.senseKey == 0 ? 0 : 2) << c.what;
            EXPECT_EQ(outcome.sense[2], c.senseKey) << c.what;
        }
        EXPECT_EQ(drive.requestCount(), c.senseKey == 0 ? 1u : 0u) << c.what;
        EXPECT_EQ(reply[8], c.senseKey == 0 ? 'R' : 0) << c.what;
    }
}

// A fault and the one reply byte it must change, for command 0x10 sent with sequence 9.
struct FaultCase
{
    const char* name;
    Fault fault;
    int byte;
    uint8_t value;
};

void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

class ReplyFault : public testing::TestWithParam<FaultCase>
{
};

TEST_P(ReplyFault, TurnsIntoTheReplyItNamesThenClears)
{
    const FaultCase& c = GetParam();
    SimulatedDrive drive("duvo", DuvoState());
    Fault once = c.fault;
    once.count = 1;
    drive.injectFault(once);
    Sector reply{};
    ASSERT_TRUE(Exchange(drive, Request(9, 0x10, 0x00), reply).delivered);
    EXPECT_EQ(reply[c.byte], c.value);
    // Sequence 10 tells a cleared fault from a lingering one, since WrongSequence would answer 10
    // + 1 = 11.
    ASSERT_TRUE(Exchange(drive, Request(10, 0x10, 0x00), reply).delivered);
    EXPECT_EQ(reply[9], 10);
    EXPECT_EQ(reply[11], 0);
    EXPECT_EQ(Length(reply), 4u);
}

// The plain reply has sequence 9, status 0 and length 4, so the faults give 9 + 1 = 10, the status
// 3 named in the fault, and 4 + 1 = 5.
INSTANTIATE_TEST_SUITE_P(Faults, ReplyFault,
                         testing::Values(FaultCase{"wrongSequence", {FaultKind::WrongSequence}, 9, 10},
                                         FaultCase{"badStatus", {FaultKind::BadStatus, 3}, 11, 3},
                                         FaultCase{"wrongLength", {FaultKind::WrongLength}, 14, 5}));

TEST(SimulatedDrive, TransportFaults)
{
    SimulatedDrive drive("duvo", DuvoState());
    Sector reply{};
    // The second value becomes the sense key. Sense byte 0 is 0x70, fixed-format data for a
    // current error.
    drive.injectFault({FaultKind::CheckCondition, 0x03});
    ScsiOutcome outcome = Exchange(drive, Request(0, 0x10, 0x00), reply);
    EXPECT_TRUE(outcome.delivered);
    EXPECT_EQ(outcome.taskStatus, 2);
    EXPECT_EQ(outcome.sense[0], 0x70);
    EXPECT_EQ(outcome.sense[2], 0x03);
    EXPECT_EQ(outcome.senseLength, 18u);
    drive.clearFault(FaultKind::CheckCondition);

    // The fault lasts 5000 ms but the caller allows 30, and the call must end at the caller's
    // limit. Exchange() returns after the failed write, so one time-out passes, not two; the 2000
    // ms bound leaves room for a busy machine and is still below 5000.
    drive.injectFault({FaultKind::NoAnswer, 0, 5000});
    const auto start = std::chrono::steady_clock::now();
    outcome = Exchange(drive, Request(1, 0x10, 0x00), reply, 30);
    EXPECT_FALSE(outcome.delivered);
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(30)); // waits its time-out only
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    drive.clearFaults();

    drive.injectFault({FaultKind::Slow, 0, 20});
    outcome = Exchange(drive, Request(2, 0x10, 0x00), reply);
    EXPECT_TRUE(outcome.delivered);
    EXPECT_EQ(reply[9], 2);
    drive.injectFault({FaultKind::OpenRefused});
    EXPECT_TRUE(drive.refusesOpen());
}

// The Thunderbolt path: the same faults as IOKit return codes of the SMART calls.
TEST(SimulatedDrive, SmartCallsMeetTheFaults)
{
    SimulatedDrive drive("octavo", DuvoState());
    Sector request = Request(3, 0x10, 0x00);
    Sector reply{};
    const struct
    {
        Fault fault;
        int write, read; // return codes of the write and the read that follows
    } cases[] = {
        {{FaultKind::NoAnswer, 0, 1, 1}, int(kIOReturnTimeout), kIOReturnSuccess},
        {{FaultKind::CheckCondition, 0, 0, 1}, int(kIOReturnIOError), kIOReturnSuccess},
        {{FaultKind::Slow, 0, 1, 0}, kIOReturnSuccess, kIOReturnSuccess},
    };
    // A count of 1 is used up by the write, so the read after it succeeds. The Slow fault has
    // count 0 and is removed by clearFaults(), which keeps it out of the checks below.
    for (const auto& c : cases) {
        drive.injectFault(c.fault);
        EXPECT_EQ(drive.smartWriteLog(0, request.data(), 512), c.write) << int(c.fault.kind);
        EXPECT_EQ(drive.smartReadLog(0, reply.data(), 512), c.read) << int(c.fault.kind);
        drive.clearFaults();
    }
    // A write and its read make one command: the single count is spent on the reply, 3 + 1 = 4,
    // not on the write before it.
    drive.injectFault({FaultKind::WrongSequence, 0, 0, 1});
    ASSERT_EQ(drive.smartWriteLog(0, request.data(), 512), kIOReturnSuccess);
    ASSERT_EQ(drive.smartReadLog(0, reply.data(), 512), kIOReturnSuccess);
    EXPECT_EQ(reply[9], 4);
    ASSERT_EQ(drive.smartWriteLog(0, request.data(), 512), kIOReturnSuccess);
    ASSERT_EQ(drive.smartReadLog(0, reply.data(), 512), kIOReturnSuccess);
    EXPECT_EQ(reply[9], 3); // the fault counted one command
    EXPECT_EQ(reply[15], 0x77);
}

TEST(SimulatedDrive, IdentifyAndReadsCarryTheDisk)
{
    SimulatedDrive drive("duvo", DuvoState());
    const uint8_t identifyCDB[12] = {0xA1, 0x08, 0x0E, 0xD5, 1, 0, 0, 0, 0, 0xEC, 0, 0};
    uint8_t block[1024] = {};
    ScsiOutcome outcome = drive.execute(identifyCDB, 12, DataDirection::FromDevice, block, 512, 1000);
    ASSERT_EQ(outcome.taskStatus, 0);
    // The model starts at word 27, byte 54. ATA strings put the first character of each pair in
    // the high byte of a little-endian word, so "Ko" is stored as "oK".
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block + 54), 10), "oKiv xuDov"); // swapped words
    // The block ends in a checksum byte that brings the sum of all 512 bytes to 0 modulo 256,
    // hence the 8-bit accumulator.
    uint8_t sum = 0;
    for (int i = 0; i < 512; ++i)
        sum = uint8_t(sum + block[i]);
    EXPECT_EQ(sum, 0);

    // READ(16): bytes 2-9 hold the address, 0x1001, and bytes 10-13 the count, 2. Both blocks
    // carry their own address, big-endian and ending at byte 7, so the second shows 0x1002.
    const uint8_t read16[16] = {0x88, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x01, 0, 0, 0, 2, 0, 0};
    outcome = drive.execute(read16, 16, DataDirection::FromDevice, block, sizeof block, 1000);
    ASSERT_EQ(outcome.taskStatus, 0);
    EXPECT_EQ(outcome.transferred, 1024u);
    EXPECT_EQ(block[6], 0x10);
    EXPECT_EQ(block[7], 0x01);
    EXPECT_EQ(block[512 + 7], 0x02);
}

} // namespace

namespace {

TEST(SimulatedDrive, ReplyFilterRewritesTheReplyBeforeFaults)
{
    KovixSim::SimulatedDrive drive("duvo", DuvoState());
    drive.setReplyFilter([](const uint8_t* request, uint8_t* reply) {
        if (request[10] == 0x10)
            reply[15] = 0x51;
    });
    // Both changes must show in one reply: the filter turns 0x77 into 0x51 and the fault turns
    // sequence 4 into 5.
    drive.injectFault({KovixSim::FaultKind::WrongSequence});
    Sector reply{};
    ASSERT_TRUE(Exchange(drive, Request(4, 0x10, 0x00), reply).delivered);
    EXPECT_EQ(reply[15], 0x51);
    EXPECT_EQ(reply[9], 5);
}

} // namespace

namespace {

using namespace KovixSim;

// Pads the command with zeros to 16 bytes; head must not be longer than that.
ScsiOutcome Bridge(SimulatedDrive& drive, std::initializer_list<uint8_t> head, DataDirection direction,
                   uint8_t* data, size_t length)
{
    uint8_t cdb[16] = {};
    std::copy(head.begin(), head.end(), cdb);
    return drive.execute(cdb, 16, direction, data, length, 1000);
}

TEST(BridgeChip, Asmedia105xVersionConfigurationImageAndReset)
{
    DriveState s = DuvoState();
    s.bridge = BridgeChip::Asmedia1053;
    s.bridgeVersion = {1, 2, 3, 4, 5, 6};
    SimulatedDrive drive("duvo", s);
    uint8_t data[128] = {};
    ASSERT_EQ(Bridge(drive, {0xE4, 0x06, 0, 0x07, 0xF0}, DataDirection::FromDevice, data, 6).taskStatus, 0);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));

    // Each byte equals its index, so 127 at the end shows that the whole block went out and came
    // back.
    for (int i = 0; i < 128; ++i)
        data[i] = uint8_t(i);
    ASSERT_EQ(Bridge(drive, {0xE1, 0, 0, 0, 128}, DataDirection::ToDevice, data, 128).taskStatus, 0);
    uint8_t back[128] = {};
    ASSERT_EQ(Bridge(drive, {0xE0, 0, 0, 0, 128}, DataDirection::FromDevice, back, 128).taskStatus, 0);
    EXPECT_EQ(back[127], 127);

    // The image is a little-endian length of 3, three body bytes, the signature and a checksum,
    // the low byte of the body's sum: 1 + 2 + 0xFF = 0x102. The state keeps the body alone.
    uint8_t image[] = {0x03, 0x00, 0x01, 0x02, 0xFF, 0x4B, 0x02}; // 1053's signature 75, checksum 2
    EXPECT_EQ(Bridge(drive, {0xE3}, DataDirection::ToDevice, image, sizeof image).taskStatus, 0);
    EXPECT_EQ(drive.state().bridgeFirmware, (std::vector<uint8_t>{0x01, 0x02, 0xFF}));
    // The checksum covers just the body and still matches, so the signature alone causes the
    // refusal.
    image[5] = 60; // an 1153 image
    EXPECT_EQ(Bridge(drive, {0xE3}, DataDirection::ToDevice, image, sizeof image).taskStatus, 2);

    uint8_t reset[6] = {};
    ASSERT_EQ(Bridge(drive, {0xE8}, DataDirection::FromDevice, reset, 6).taskStatus, 0);
    EXPECT_EQ(reset[5], 5);
    EXPECT_EQ(drive.state().bridgeResets, 1u);

    const std::vector<uint8_t> shortBlock = {0xE0}; // read only as far as it goes
    EXPECT_EQ(drive.execute(shortBlock.data(), 1, DataDirection::FromDevice, data, 128, 1000).sense[2], 0x05);

    SimulatedDrive plain("plain", DuvoState()); // no bridge chip: an unknown operation code
    EXPECT_EQ(Bridge(plain, {0xE8}, DataDirection::FromDevice, reset, 6).sense[12], 0x20);
}

ScsiOutcome ReadBlock(SimulatedDrive& drive, uint32_t lba, uint8_t* block)
{
    const uint8_t cdb[10] = {
        0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, 0, 1, 0};
    return drive.execute(cdb, 10, DataDirection::FromDevice, block, 512, 1000);
}

// The version message as block addresses, with a separator read before a repeated address.
void SendVersionMessage(SimulatedDrive& drive, bool garble)
{
    const uint8_t words[] = {0x43, 0x71, 0xA7, 0xDF};
    const uint8_t header[] = {0x00, 0x04, 0xEF, 0xFF, 0x11, 0xCF, 0xDF, 0xEF};
    uint8_t bytes[16] = {};
    // The low byte of an address carries the value and the higher bits tell the part: words from
    // 0, header halves from 0x100 and 0x200, checksum from 0x400. So header[4] = 0x11 becomes
    // block 0x211. The data these reads return is ignored.
    std::vector<uint32_t> addresses;
    for (int i = 0; i < 4; ++i) {
        // Each word takes two bytes, low byte first; the zero high bytes count in the checksum
        // too.
        bytes[2 * i] = words[i];
        addresses.push_back(words[i]);
    }
    for (int i = 0; i < 8; ++i) {
        bytes[8 + i] = header[i];
        addresses.push_back((i < 4 ? 0x100 : 0x200) + header[i]);
    }
    // Standard CRC-32, bit by bit: all ones at the start, inverted at the end. 0u - (crc & 1u) is
    // all ones or zero, so the polynomial is applied just when the low bit was 1.
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc = ~crc ^ (garble ? 1u : 0u);
    for (int i = 3; i >= 0; --i)
        addresses.push_back(0x400 + ((crc >> (8 * i)) & 0xFF));
    uint8_t block[512];
    uint32_t previous = 0;
    for (uint32_t address : addresses) {
        // Neighbouring words and header bytes differ, so this is for equal neighbouring checksum
        // bytes. 0x5FFF lies outside the message's address ranges.
        if (address == previous)
            ReadBlock(drive, 0x5FFF, block);
        ReadBlock(drive, address, block);
        previous = address;
    }
}

TEST(BridgeChip, Asmedia1092AnswersTheVersionMessageAtBlock17)
{
    DriveState s = DuvoState();
    s.bridge = BridgeChip::Asmedia1092;
    s.bridgeVersion = {1, 2, 3, 4, 5, 6, 7, 8};
    SimulatedDrive drive("octavo", s);
    uint8_t block[512];
    // The garbled message goes first, so the drive must also recognise a good one after a bad one.
    SendVersionMessage(drive, true);
    ASSERT_EQ(ReadBlock(drive, 17, block).taskStatus, 0);
    EXPECT_EQ(block[7], 17); // a garbled message gets no acknowledgement: plain data

    SendVersionMessage(drive, false);
    ASSERT_EQ(ReadBlock(drive, 0x5FFF, block).taskStatus, 0);
    ASSERT_EQ(ReadBlock(drive, 17, block).taskStatus, 0);
    // The markers frame the block, at 0 and at 512 - 16 = 496.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 16), "__ASMEDIA2109A__");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block + 496), 16), "_PORTMULTIPLIER_");
    EXPECT_EQ(block[48], 0x20);
    EXPECT_EQ(std::vector<uint8_t>(block + 88, block + 96), s.bridgeVersion);
}

} // namespace
