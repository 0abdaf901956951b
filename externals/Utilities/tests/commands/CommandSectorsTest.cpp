// The request builders, reply checks and value helpers of the vendor command set, on an
// object without a drive (and so without a transport).
#include "VuSCSIKovixCommand.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

using Kovix::VuSCSIKovixCMD_Data;
using Kovix::VuSCSIKovixCommand;
using Parameter = VuSCSIKovixCommand::KovixCommandParameter;

namespace {

// Copies the half-open range [from, to), so from 0 to 15 yields bytes 0 to 14.
std::vector<uint8_t> bytes(const VuSCSIKovixCMD_Data& sector, size_t from, size_t to)
{
    return std::vector<uint8_t>(sector.bytes + from, sector.bytes + to);
}

// A reply that matches `parameter`, with the given payload length.
VuSCSIKovixCMD_Data reply(const Parameter& parameter, uint16_t length)
{
    // Zeroing the sector leaves byte 11 at 0, the value that the reply check requires there.
    VuSCSIKovixCMD_Data sector = {};
    std::memcpy(sector.bytes, "KOVIX000", 8);
    sector.bytes[8] = 'R';
    sector.bytes[9] = parameter.sequence;
    sector.bytes[10] = parameter.command;
    sector.bytes[12] = parameter.subCommand;
    // The length is stored high byte first: 0x0104 puts 0x01 in byte 13 and 0x04 in byte 14.
    sector.bytes[13] = uint8_t(length >> 8);
    sector.bytes[14] = uint8_t(length);
    return sector;
}

class CommandSectors : public ::testing::Test
{
protected:
    // googletest makes a new fixture object for each test, so each one starts with a fresh command
    // whose sequence number is 0.
    VuSCSIKovixCommand command{nullptr, VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS};
};

} // namespace

// Runs all builders in turn on one command object, so the expected sequence number equals the
// row's position in the table.
TEST_F(CommandSectors, BuildersWriteHeaderPayloadAndLengths)
{
    using Build = std::function<void(VuSCSIKovixCommand&, VuSCSIKovixCMD_Data&, Parameter&)>;
    // Some rows show how arguments are reduced. Slot 0x103 is cut to its low byte, 0x03. The
    // SET_ECO_STATUS row with all flags false sends 0 for the timer although 12 was passed. The
    // SMART row passes false and expects 1 in the second payload byte with any reply length, while
    // the IDENTIFY row passes true and expects 0 there with exactly 256 bytes.
    const struct
    {
        const char* what;
        Build build;
        uint8_t command, subCommand;
        // The bytes from offset 15 on. Their number is also the expected request length, both in
        // the header and in the parameter.
        std::vector<uint8_t> payload;
        uint32_t replyLength;
        bool anyReplyLength;
    } cases[] = {
        {"GET_CAPABILITIES",
         [](auto& c, auto& s, auto& p) { c.create_GET_CAPABILITIES_cmd(s, p); },
         0x10,
         0,
         {},
         4,
         false},
        {"IDENTITY_GET_METADATA",
         [](auto& c, auto& s, auto& p) { c.create_IDENTITY_GET_METADATA_cmd(s, p); },
         0x40,
         0,
         {},
         31,
         false},
        {"IDENTITY_SET_DEVICE_NAME, long name cut to 16",
         [](auto& c, auto& s, auto& p) {
             // Twenty letters go in and sixteen come out, ending at 'P'. With the leading 0x80 the
             // payload is 17 bytes, the same size as for the padded short name.
             c.create_IDENTITY_SET_DEVICE_NAME_cmd(s, p, "ABCDEFGHIJKLMNOPQRST");
         },
         0x40,
         1,
         {0x80, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'},
         0,
         false},
        {"IDENTITY_SET_DEVICE_NAME, short name padded",
         [](auto& c, auto& s, auto& p) { c.create_IDENTITY_SET_DEVICE_NAME_cmd(s, p, "abc"); },
         0x40,
         1,
         {0x80, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0,
         false},
        {"ALERT_GET_CAPABILITIES",
         [](auto& c, auto& s, auto& p) { c.create_ALERT_GET_CAPABILITIES_cmd(s, p); },
         0x80,
         0,
         {},
         2,
         false},
        {"ALERT_ENABLE_BUZZER",
         [](auto& c, auto& s, auto& p) { c.create_ALERT_ENABLE_BUZZER_cmd(s, p, true); },
         0x80,
         1,
         {1},
         0,
         false},
        {"ALERT_GET_STATUS",
         [](auto& c, auto& s, auto& p) { c.create_ALERT_GET_STATUS_cmd(s, p); },
         0x80,
         2,
         {},
         4,
         false},
        {"ALERT_ACKNOWLEDGE",
         [](auto& c, auto& s, auto& p) { c.create_ALERT_ACKNOWLEDGE_cmd(s, p); },
         0x80,
         3,
         {},
         0,
         false},
        {"GET_ECO_STATUS",
         [](auto& c, auto& s, auto& p) { c.create_GET_ECO_STATUS_cmd(s, p); },
         0x60,
         0,
         {},
         3,
         false},
        {"SET_ECO_STATUS with the standby timer",
         [](auto& c, auto& s, auto& p) { c.create_SET_ECO_STATUS_cmd(s, p, true, true, true, 12, 0x80); },
         0x61,
         0,
         {0x41, 12, 0x80},
         0,
         false},
        {"SET_ECO_STATUS without it",
         [](auto& c, auto& s, auto& p) { c.create_SET_ECO_STATUS_cmd(s, p, false, false, false, 12, 0); },
         0x61,
         0,
         {0, 0, 0},
         0,
         false},
        {"GET_BUTTON_STATUS",
         [](auto& c, auto& s, auto& p) { c.create_GET_BUTTON_STATUS_cmd(s, p); },
         0x20,
         0,
         {},
         1,
         true},
        {"GET_LED_STATUS",
         [](auto& c, auto& s, auto& p) { c.create_GET_LED_STATUS_cmd(s, p); },
         0x90,
         0,
         {},
         1,
         true},
        {"SET_LED_STATUS",
         [](auto& c, auto& s, auto& p) { c.create_SET_LED_STATUS_cmd(s, p, true); },
         0x90,
         1,
         {1, 1},
         0,
         true},
        {"GET_RAID_STATUS_GLOBAL",
         [](auto& c, auto& s, auto& p) { c.create_GET_RAID_STATUS_GLOBAL(s, p); },
         0x50,
         0,
         {0, 0},
         38,
         true},
        {"GET_RAID_STATUS_LUN",
         [](auto& c, auto& s, auto& p) { c.create_GET_RAID_STATUS_LUN(s, p, 2); },
         0x50,
         0,
         {1, 2},
         0,
         true},
        {"GET_NB_HDD_SLOTS_SMART",
         [](auto& c, auto& s, auto& p) { c.create_GET_NB_HDD_SLOTS_SMART(s, p); },
         0xA0,
         0,
         {},
         1,
         false},
        {"SEND_CMD_SMART",
         [](auto& c, auto& s, auto& p) { c.create_SEND_CMD_SMART(s, p, 0x103, false); },
         0xA0,
         0xD0,
         {0x03, 1},
         0,
         true},
        {"GET_NB_HDD_SLOTS_IDENTIFY",
         [](auto& c, auto& s, auto& p) { c.create_GET_NB_HDD_SLOTS_IDENTIFY(s, p); },
         0xA1,
         0,
         {},
         1,
         false},
        {"SEND_CMD_IDENTIFY",
         [](auto& c, auto& s, auto& p) { c.create_SEND_CMD_IDENTIFY(s, p, 4, true); },
         0xA1,
         1,
         {4, 0},
         256,
         false},
    };
    uint8_t sequence = 0;
    for (const auto& c : cases) {
        VuSCSIKovixCMD_Data sector;
        // Filled with a non-zero pattern so that any byte the builder neither writes nor clears
        // fails the comparisons below.
        std::memset(sector.bytes, 0xEE, sizeof sector.bytes);
        Parameter parameter;
        c.build(command, sector, parameter);
        // Bytes 0 to 14: the eight-character signature, 'W' for a request, sequence, command, a
        // zero, subcommand, and the length high byte first. The longest payload here is 17 bytes,
        // so the high byte stays 0.
        const std::vector<uint8_t> header = {'K',       'O', 'V',          'I', 'X',
                                             '0',       '0', '0',          'W', sequence,
                                             c.command, 0,   c.subCommand, 0,   uint8_t(c.payload.size())};
        EXPECT_EQ(bytes(sector, 0, 15), header) << c.what;
        EXPECT_EQ(bytes(sector, 15, 15 + c.payload.size()), c.payload) << c.what;
        // The header takes 15 of the 512 bytes, which leaves 497 for payload and zeros. A 17-byte
        // payload is thus followed by 480 zeros.
        EXPECT_EQ(bytes(sector, 15 + c.payload.size(), 512), std::vector<uint8_t>(497 - c.payload.size(), 0))
            << c.what;
        EXPECT_EQ(parameter.command, c.command) << c.what;
        EXPECT_EQ(parameter.subCommand, c.subCommand) << c.what;
        // The parameter keeps the sequence, command and subcommand because the reply is later
        // compared with them.
        EXPECT_EQ(parameter.sequence, sequence) << c.what;
        EXPECT_EQ(parameter.requestLength, c.payload.size()) << c.what;
        EXPECT_EQ(parameter.replyLength, c.replyLength) << c.what;
        EXPECT_EQ(parameter.anyReplyLength, c.anyReplyLength) << c.what;
        // Each build uses up exactly one sequence number.
        ++sequence;
    }
}

TEST_F(CommandSectors, SequenceNumberWrapsAfter256Commands)
{
    VuSCSIKovixCMD_Data sector;
    Parameter parameter;
    // Uses up the numbers 0 to 255, so the builder called next must get 0 again from the 8-bit
    // counter.
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(command.fillCommandBuffer(sector, parameter), uint8_t(i));
    command.create_GET_CAPABILITIES_cmd(sector, parameter);
    EXPECT_EQ(sector.bytes[9], 0);
    EXPECT_EQ(parameter.sequence, 0);
}

TEST_F(CommandSectors, ReplyChecksNameEveryMismatchInOrder)
{
    Parameter parameter;
    parameter.command = 0x80;
    parameter.subCommand = 0x02;
    parameter.sequence = 5;
    // Both length bytes are non-zero and differ, so reading them in the wrong order would show up.
    parameter.replyLength = 0x0104;
    VuSCSIKovixCMD_Data good = reply(parameter, 0x0104);
    EXPECT_TRUE(command.checkResultBuffer(good, parameter));
    EXPECT_EQ(command.checkResultBufferVerbose(good, parameter), "");

    // Spoils every checked field at once, to show that the verbose check goes on after the first
    // mismatch.
    VuSCSIKovixCMD_Data bad = good;
    bad.bytes[3] = 'x';
    bad.bytes[8] = 'W';
    bad.bytes[9] = 6;
    bad.bytes[10] = 0x81;
    bad.bytes[11] = 1;
    bad.bytes[12] = 0;
    bad.bytes[14] = 0x05;
    EXPECT_FALSE(command.checkResultBuffer(bad, parameter));
    // Each message gives the expected value, not the one received. The text for byte 12 comes
    // before that for byte 11, and the order is part of the comparison.
    EXPECT_EQ(command.checkResultBufferVerbose(bad, parameter),
              "[Error on bytes 0-7. Expected:'KOVIX000']"
              "[Error on on byte 8. Expected:'R']"
              "[Error on byte 9. Expected:'0x05']"
              "[Error on byte 10. Expected:'0x80']"
              "[Error on byte 12. Expected:'0x02']"
              "[Error on byte 11. Expected:'0x00']"
              "[Error on bytes 13-14. Expected:'0x01'-'0x04']");

    // Each byte alone is a mismatch; the length only when it is checked.
    for (int at : {0, 7, 8, 9, 10, 11, 12, 13, 14}) {
        VuSCSIKovixCMD_Data one = good;
        // Flipping the lowest bit guarantees a different value whatever the byte held. Bytes 13
        // and 14 count as well, because the parameter still asks for an exact length.
        one.bytes[at] ^= 0x01;
        EXPECT_FALSE(command.checkResultBuffer(one, parameter)) << at;
    }
    parameter.anyReplyLength = true;
    bad = good;
    // Turns the length from 0x0104 into 0x0100, which is accepted now that any length will do; the
    // other fields must still match.
    bad.bytes[14] = 0;
    EXPECT_TRUE(command.checkResultBuffer(bad, parameter));
    EXPECT_EQ(command.checkResultBufferVerbose(bad, parameter), "");
}

TEST_F(CommandSectors, WithoutTransportEveryCommandFails)
{
    // Starts non-zero to show that this command resets its output to 0 even when it fails.
    unsigned int capabilities = 0x51;
    EXPECT_EQ(command.do_GET_CAPABILITIES_cmd(capabilities), 2);
    EXPECT_EQ(capabilities, 0u);
    unsigned int level = 7;
    // Here the output keeps its old value on failure, unlike the capabilities above, so callers
    // have to look at the return code first. The null output pointers are accepted on this path.
    EXPECT_EQ(command.do_ALERT_GET_STATUS_cmd(level, nullptr, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(level, 7u);
    EXPECT_EQ(command.do_SET_LED_STATUS_cmd(true), 2);
    unsigned char unused = 0;
    EXPECT_EQ(command.do_IDENTIFY_DEVICE_ATA_cmd(unused), 2);

    // A transport asked for by name still needs a drive.
    VuSCSIKovixCommand ata(nullptr, VuSCSIKovixCommand::ATA_INTERFACE);
    EXPECT_EQ(ata.do_SET_LED_STATUS_cmd(true), 2);
    VuSCSIKovixCommand scsi(nullptr, VuSCSIKovixCommand::SCSIATA_INTERFACE);
    EXPECT_EQ(scsi.do_SET_LED_STATUS_cmd(true), 2);
}

TEST(CommandValues, StandbyCodes)
{
    VuSCSIKovixCommand command(nullptr, VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
    // Codes 1 to 240 count 5-second steps: 13 gives 65 s, or 1 min 5 s. Codes 241 to 251 count
    // half hours from 240: 251 gives 11 x 30 min, or 5 h 30 min. Codes 252, 253 and 255 have fixed
    // values, and 0 gives zero throughout.
    const struct
    {
        unsigned char code;
        unsigned int hours, minutes, seconds;
    } cases[] = {{0, 0, 0, 0},    {12, 0, 1, 0},   {13, 0, 1, 5},   {240, 0, 20, 0}, {241, 0, 30, 0},
                 {251, 5, 30, 0}, {252, 0, 21, 0}, {253, 12, 0, 0}, {255, 0, 21, 15}};
    for (const auto& c : cases) {
        // No row expects 99, so an output that was not written is noticed.
        unsigned int h = 99, m = 99, s = 99;
        EXPECT_TRUE(command.computeStandByValue(c.code, h, m, s)) << int(c.code);
        EXPECT_EQ(h, c.hours) << int(c.code);
        EXPECT_EQ(m, c.minutes) << int(c.code);
        EXPECT_EQ(s, c.seconds) << int(c.code);
    }
    unsigned int h = 99, m = 99, s = 99;
    EXPECT_FALSE(command.computeStandByValue(254, h, m, s));
    // 3 x 99 = 297: the rejected code 254 leaves all three outputs as they were.
    EXPECT_EQ(h + m + s, 297u);
}

TEST(CommandValues, APMValues)
{
    VuSCSIKovixCommand command(nullptr, VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
    unsigned char apm = 0;
    // With the third argument true the level lands in the upper half: 0x10 + 0x80 = 0x90. With the
    // last one true the result is 0xFE whatever the level, as the next call shows.
    EXPECT_TRUE(command.setAPMValue(apm, 0x10, true, false));
    EXPECT_EQ(apm, 0x90);
    EXPECT_TRUE(command.setAPMValue(apm, 0x10, false, true));
    EXPECT_EQ(apm, 0xFE);
    apm = 0x33;
    // A level of 0x80 is refused even though the maximum is asked for, and the old value stays.
    EXPECT_FALSE(command.setAPMValue(apm, 0x80, true, true));
    EXPECT_EQ(apm, 0x33);

    // Values from 0x80 up to 0xFD give level = value - 0x80 without standby, so 0xC5 gives 0x45.
    // Values from 0x01 to 0x7F give level = value - 1 with standby, so 0x40 gives 0x3F. 0xFE sets
    // the maximum and leaves the level alone, while 0x00 and 0xFF are refused.
    const struct
    {
        unsigned char apm;
        bool ok;
        unsigned char level;
        bool standby, maximum;
    } cases[] = {{0x80, true, 0, false, false},    {0x01, true, 0, true, false},
                 {0xC5, true, 0x45, false, false}, {0x40, true, 0x3F, true, false},
                 {0xFE, true, 0x77, true, true},   {0x00, false, 0x77, true, true},
                 {0xFF, false, 0x77, true, true}};
    for (const auto& c : cases) {
        // The start values match what the refused rows expect, which proves that a refusal writes
        // nothing.
        unsigned char level = 0x77;
        bool standby = true, maximum = true;
        EXPECT_EQ(command.computeAPMValue(c.apm, level, standby, maximum), c.ok) << int(c.apm);
        EXPECT_EQ(level, c.level) << int(c.apm);
        EXPECT_EQ(standby, c.standby) << int(c.apm);
        EXPECT_EQ(maximum, c.maximum) << int(c.apm);
    }
    EXPECT_EQ(Kovix::int_to_hex(0xAB), "0xAB");
    // Small values are padded to two digits.
    EXPECT_EQ(Kovix::int_to_hex(7), "0x07");
}

TEST(CommandValues, IdentifyStringsSwapTheBytesOfEveryWord)
{
    unsigned char block[512] = {};
    // ATA identify data packs two characters into each 16-bit word, so the pairs "ES", "IR", "LA"
    // read as "SE", "RI", "AL". Byte offsets 20, 46 and 54 are words 10, 23 and 27.
    std::memcpy(block + 20, "ESIRLA", 6);      // serial "SERIAL"
    std::memcpy(block + 46, "ev1r", 4);        // firmware "ver1"
    std::memcpy(block + 54, "oKiv xrdvi", 10); // model "Kovix driv"
    std::string firmware, serial, model;
    VuSCSIKovixCommand::decodeATAIdentifyStrings(block, firmware, serial, model);
    EXPECT_EQ(serial.substr(0, 6), "SERIAL");
    EXPECT_EQ(firmware.substr(0, 4), "ver1");
    EXPECT_EQ(model.substr(0, 10), "Kovix driv");
    // The strings keep the full width of their fields, 10, 4 and 20 words. The zero bytes after
    // the text are not trimmed, which is why the checks above compare only the beginning.
    EXPECT_EQ(serial.size(), 20u);
    EXPECT_EQ(firmware.size(), 8u);
    EXPECT_EQ(model.size(), 40u);
}
