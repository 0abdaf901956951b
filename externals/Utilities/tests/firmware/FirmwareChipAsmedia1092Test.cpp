// The ASMedia 1092: messages coded in the block addresses of single-sector reads, through the
// real SCSI transport and the pass-through driver to the simulated chip of hardware/firmware.xml.
#include <cstring>

#include "FirmwareTestSupport.h"
#include "VuFirmwareChipAsmedia1092.h"

using namespace FirmwareTest;
using Chip = Kovix::VuFirmwareChipAsmedia1092;

namespace {

// A packet with its own address list and sector, CRC over the signature and header.
struct Packet
{
    // The header must hold at least 8 bytes. The packet ends up pointing at this object's own
    // sector and lbaList, so a Packet has to stay where it was built while the chip uses it.
    Packet(std::vector<uint8_t> header, bool longForm = false) : sector{}, lbaList{}
    {
        std::memset(&packet, 0, sizeof packet);
        const uint16_t signature[4] = {0x0043, 0x0071, 0x00A7, 0x00DF};
        std::memcpy(packet.signature, signature, sizeof signature);
        std::memcpy(packet.header, header.data(), 8);
        // The CRC input is 16 bytes, each signature word low byte first and then the header: 43 00
        // 71 00 A7 00 DF 00 followed by the 8 header bytes.
        unsigned char covered[16];
        for (int i = 0; i < 4; ++i) {
            covered[2 * i] = static_cast<unsigned char>(signature[i]);
            covered[2 * i + 1] = static_cast<unsigned char>(signature[i] >> 8);
        }
        std::memcpy(covered + 8, header.data(), 8);
        const uint32_t crc = Chip::getCrc32(covered, 16);
        uint8_t* at = packet.data;
        packet.longForm = longForm;
        // The long form puts 128 payload bytes ahead of the CRC, which moves from data[0..3] to
        // data[128..131]. The payload itself is not covered by the CRC.
        if (longForm) {
            for (int i = 0; i < 128; ++i)
                packet.data[i] = static_cast<uint8_t>(i * 3);
            at += 128;
        }
        // The most significant byte goes first, so a CRC of 0xA3635F4B is stored as A3 63 5F 4B.
        for (int i = 0; i < 4; ++i)
            at[i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        packet.lbaList = lbaList;
        packet.sector = sector;
    }
    Chip::_COMMAND_PACKET packet;
    uint8_t sector[512];
    uint64_t lbaList[512];
};

// Shared by the tests that need a message the chip answers with status 0x20.
const std::vector<uint8_t> kVersionHeader = {0x00, 0x04, 0xEF, 0xFF, 0x11, 0xCF, 0xDF, 0xEF};

class Asmedia1092 : public Fixture
{
protected:
    // A chip object made active by a first version read.
    static void activate(Chip& chip) { chip.firmwareVersion(Drive("asm1092").get()); }
};

// The version text is eight bytes in hex, grouped 3, 1, 1, 1 and 2. The next test finds the first
// of them, 01, at sector offset 88 and the last, 08, at 95. This chip class refuses both update
// and reset.
TEST_F(Asmedia1092, ReadsTheVersionFromTheAcknowledgement)
{
    KovixTest::RetriedSteps([&] {
        // The chip object is created inside the steps, so each run of them begins with an inactive
        // one.
        Chip chip;
        EXPECT_EQ(chip.firmwareVersion(Drive("asm1092").get()), "010203_04_05_06_0708");
        EXPECT_EQ(chip.firmwareChipName(), "Asmedia1092");
        EXPECT_FALSE(chip.updateFirmware(Drive("asm1092").get(), "firmware.bin"));
        EXPECT_FALSE(chip.resetChip(Drive("asm1092").get()));
    });
}

TEST_F(Asmedia1092, CodesTheVersionCommandInBlockAddresses)
{
    KovixTest::RetriedSteps([&] {
        Chip chip;
        activate(chip);
        Packet version(kVersionHeader);
        ASSERT_EQ(chip.sendPacket(Drive("asm1092").get(), &version.packet), 0u);
        // The low byte of each address is the message byte and the part above it tells the
        // section: the signature as it is, header bytes 0 to 3 from 0x100, header bytes 4 to 7
        // from 0x200, the CRC from 0x400. Header byte 0xEF at index 2 becomes 0x1EF, and CRC byte
        // 0xA3 becomes 0x4A3.
        const std::vector<uint64_t> expected = {0x43,  0x71,  0xA7,  0xDF,  0x100, 0x104, 0x1EF, 0x1FF,
                                                0x211, 0x2CF, 0x2DF, 0x2EF, 0x4A3, 0x463, 0x45F, 0x44B};
        ASSERT_EQ(version.packet.lbaCount, 16u);
        EXPECT_EQ(std::vector<uint64_t>(version.lbaList, version.lbaList + 16), expected);
        ASSERT_EQ(chip.getAckData(Drive("asm1092").get(), 3000, &version.packet), 0u);
        EXPECT_EQ(version.packet.ackLBA, 17u);
        EXPECT_EQ(version.packet.ackStatus, 0x20u);
        EXPECT_EQ(version.sector[88], 0x01);
        EXPECT_EQ(version.sector[95], 0x08);
    });
}

// The chip takes a read of the address it saw last for no new address: the separator read
// between two equal addresses is what lets such a message through.
TEST_F(Asmedia1092, SeparatesRepeatedAddressesInShortAndLongPackets)
{
    KovixTest::RetriedSteps([&] {
        Chip chip;
        activate(chip);
        for (bool longForm : {false, true}) {
            // The header has two pairs of equal neighbours: 04 04 gives 0x104 twice and CF CF
            // gives 0x2CF twice.
            Packet repeated({0x00, 0x04, 0x04, 0xFF, 0x11, 0xCF, 0xCF, 0xEF}, longForm);
            ASSERT_EQ(chip.sendPacket(Drive("asm1092").get(), &repeated.packet), 0u) << longForm;
            // Separator reads are not counted: 4 signature, 8 header and 4 CRC addresses make 16,
            // and the long form adds 128 to reach 144.
            EXPECT_EQ(repeated.packet.lbaCount, longForm ? 144u : 16u);
            if (longForm) {
                // Payload addresses start at 0x300 and fill indexes 12 to 139. The last byte is
                // 127 * 3 = 381, which wraps to 0x7D and gives 0x37D.
                EXPECT_EQ(repeated.lbaList[12], 0x300u);
                EXPECT_EQ(repeated.lbaList[139], 0x300u + uint8_t(127 * 3));
            }
            ASSERT_EQ(chip.getAckData(Drive("asm1092").get(), 3000, &repeated.packet), 0u) << longForm;
            // An answer of this kind still proves that the whole message arrived, since a message
            // with a wrong CRC gets no acknowledgement at all.
            EXPECT_EQ(repeated.packet.ackStatus, 0xC0u) << "a command the chip does not know";
        }
    });
}

TEST_F(Asmedia1092, GivesNoVersionForAnotherStatus)
{
    KovixTest::RetriedSteps([&] {
        Chip chip;
        // Each fault applies once, so every version read meets exactly the status of its own
        // round. Even the known statuses 0x10 and 0xC0 give an empty version, because only 0x20
        // carries one.
        for (uint32_t status : {0x21u, 0x10u, 0xC0u}) {
            Simulated("asm1092").injectFault({KovixSim::FaultKind::BadStatus, status, 0, 1});
            EXPECT_EQ(chip.firmwareVersion(Drive("asm1092").get()), "") << status;
        }
        // A status outside the known ones is recorded as 0xF4.
        Simulated("asm1092").injectFault({KovixSim::FaultKind::BadStatus, 0x21, 0, 1});
        // No activate() is needed: the version reads above made the object active although they
        // returned empty strings.
        Packet version(kVersionHeader);
        ASSERT_EQ(chip.sendPacket(Drive("asm1092").get(), &version.packet), 0u);
        // The return value only says that an acknowledgement arrived, so it is 0 even here; the
        // outcome has to be taken from ackStatus.
        ASSERT_EQ(chip.getAckData(Drive("asm1092").get(), 3000, &version.packet), 0u);
        EXPECT_EQ(version.packet.ackStatus, 0xF4u);
        EXPECT_EQ(chip.firmwareVersion(Drive("asm1092").get()), "010203_04_05_06_0708") << "the faults are spent";
    });
}

// A sector that begins with the acknowledgement's tag but ends with another is not one yet.
TEST_F(Asmedia1092, WaitsForBothTagsOfTheAcknowledgement)
{
    KovixTest::RetriedSteps([&] {
        Chip chip;
        activate(chip);
        // The last field limits the fault to three uses, after which the same wait goes on to find
        // a proper acknowledgement.
        Simulated("asm1092").injectFault({KovixSim::FaultKind::WrongTag, 0, 0, 3});
        Packet version(kVersionHeader);
        ASSERT_EQ(chip.sendPacket(Drive("asm1092").get(), &version.packet), 0u);
        ASSERT_EQ(chip.getAckData(Drive("asm1092").get(), 3000, &version.packet), 0u);
        EXPECT_EQ(version.packet.ackStatus, 0x20u);
        // The closing tag fills the last 16 bytes of the sector, offsets 496 to 511.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(version.sector) + 496, 16), "_PORTMULTIPLIER_");

        // Without a count the fault outlasts the short wait, so getAckData gives up with 0xF2 both
        // as its result and in ackStatus.
        Simulated("asm1092").injectFault({KovixSim::FaultKind::WrongTag});
        ASSERT_EQ(chip.sendPacket(Drive("asm1092").get(), &version.packet), 0u);
        EXPECT_EQ(chip.getAckData(Drive("asm1092").get(), 50, &version.packet), 0xF2u);
        EXPECT_EQ(version.packet.ackStatus, 0xF2u);
    });
}

TEST_F(Asmedia1092, StopsWaitingWhenNoAcknowledgementComes)
{
    KovixTest::RetriedSteps([&] {
        Chip chip;
        activate(chip);
        Packet garbled(kVersionHeader);
        // This flips the lowest bit of the last CRC byte, 0x4B to 0x4A. The reads themselves still
        // succeed, so sendPacket returns 0 and the damage only shows as a missing acknowledgement.
        garbled.packet.data[3] ^= 1;
        ASSERT_EQ(chip.sendPacket(Drive("asm1092").get(), &garbled.packet), 0u);
        EXPECT_EQ(chip.getAckData(Drive("asm1092").get(), 50, &garbled.packet), 0xF2u);
        EXPECT_EQ(garbled.packet.ackStatus, 0xF2u);

        // A drive without the chip answers plain blocks: the version read gives up.
        EXPECT_EQ(chip.firmwareVersion(Drive("plain").get()), "");
    });
}

TEST_F(Asmedia1092, SendsNothingUntilActiveAndStopsAtAFailedRead)
{
    KovixTest::RetriedSteps([&] {
        Chip chip;
        Packet version(kVersionHeader);
        // Until a version read has made the object active, sending returns 0xFF, both
        // acknowledgement calls return 0xF1, and sendLBA and sendLBA1 return false.
        EXPECT_EQ(chip.sendPacket(Drive("asm1092").get(), &version.packet), 0xFFu);
        EXPECT_EQ(chip.getAckData(Drive("asm1092").get(), 50, &version.packet), 0xF1u);
        EXPECT_EQ(version.packet.ackStatus, 0xF1u);
        EXPECT_EQ(chip.readAck(Drive("asm1092").get(), &version.packet), 0xF1u);
        EXPECT_FALSE(chip.sendLBA(20, Drive("asm1092").get(), version.sector));
        EXPECT_FALSE(chip.sendLBA1(20, Drive("asm1092").get(), version.sector));
        // The plain read does not depend on the object being active; blocks begin with their address.
        ASSERT_TRUE(chip.sendLBA2(0x1234, Drive("plain").get(), version.sector));
        // The address is stored most significant byte first, so block 0x1234 has 0x12 at offset 6
        // and 0x34 at offset 7.
        EXPECT_EQ(version.sector[6], 0x12);
        EXPECT_EQ(version.sector[7], 0x34);

        activate(chip);
        EXPECT_EQ(chip.sendPhysicalLBA(Drive("asm1092").get(), &version.packet), 0u) << "an empty list";
        // One refused read is enough to fail the whole message with 0xFF.
        Simulated("asm1092").injectFault({KovixSim::FaultKind::CheckCondition, 0, 0, 1});
        EXPECT_EQ(chip.sendPacket(Drive("asm1092").get(), &version.packet), 0xFFu);
        EXPECT_EQ(chip.sendPhysicalLBA(Drive("asm1092").get(), &version.packet), 0u) << "the fault is spent";
        EXPECT_FALSE(chip.sendLBA2(2000000, Drive("asm1092").get(), version.sector)) << "past the disk's end";
        EXPECT_EQ(version.sector[7], 0) << "the sector is zeroed before the read";
    });
}

// Codes the chip may send map to themselves and the rest become 0xF4. That includes 0xF1 and 0xF2,
// which getAckData sets itself for an inactive object and for a wait that ran out, so such a byte
// from the chip cannot be mistaken for either.
TEST(Asmedia1092Codes, MapsAcknowledgementStatuses)
{
    for (unsigned status : {0x00, 0x10, 0x20, 0xC0, 0xD0, 0xE0, 0xF0, 0xFF})
        EXPECT_EQ(Chip::getAckStatus(static_cast<unsigned char>(status)), status);
    for (unsigned status : {0x01, 0x21, 0xF1, 0xF2, 0xF4, 0xFE})
        EXPECT_EQ(Chip::getAckStatus(static_cast<unsigned char>(status)), 0xF4u) << status;
}

TEST(Asmedia1092Codes, ChecksumsAndBitOrders)
{
    const unsigned char check[] = "123456789";
    // 0xCBF43926 is the standard CRC-32 check value for these nine digits. The length is passed as
    // 9 to leave out the terminating zero.
    EXPECT_EQ(Chip::getCrc32(check, 9), 0xCBF43926u);
    EXPECT_EQ(Chip::getCrc32(check, 0), 0u);
    EXPECT_EQ(Chip::reflect(0x1, 4), 0x8ul);
    // Only the low nibble 0001 is mirrored, to 1000; the F above it is dropped.
    EXPECT_EQ(Chip::reflect(0xF1, 4), 0x8ul) << "only the low bits";
    EXPECT_EQ(Chip::reflect(0xABCD, 0), 0ul);
    // The full width needs an unsigned long of 64 bits, as on 64-bit macOS.
    EXPECT_EQ(Chip::reflect(1, 64), 1ul << 63);
    unsigned char bytes[] = {1, 2, 3, 4, 5};
    // The order is reversed in place; with an odd length the middle byte, 3, stays where it is.
    Chip::btlExchange(bytes, 5);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 5), (std::vector<unsigned char>{5, 4, 3, 2, 1}));
}

TEST(Asmedia1092Codes, LaysAnAcknowledgementOutAsASector)
{
    Chip::_INTERFACE_ACK_DATA ack;
    // Each byte holds its own index modulo 256, so a value in the sector tells which offset it was
    // copied from.
    for (int i = 0; i < 516; ++i)
        ack.bytes[i] = static_cast<uint8_t>(i);
    for (bool longForm : {false, true}) {
        uint8_t sector[512];
        // The filler shows which sector bytes the call leaves alone, such as offset 212.
        std::memset(sector, 0xEE, sizeof sector);
        Chip::cmdPack2Buffer(&ack, sector, longForm);
        EXPECT_EQ(sector[79], 79);
        EXPECT_EQ(sector[80], 80);
        EXPECT_EQ(sector[83], 83);
        // The short form skips four source bytes: sector offsets 84 to 211 come from 88 to 215,
        // while the long form copies them from the same offsets.
        EXPECT_EQ(sector[84], longForm ? 84 : 88);
        EXPECT_EQ(sector[211], longForm ? 211 : 215);
        EXPECT_EQ(sector[212], 0xEE);
        // The last 16 sector bytes come from source offsets 500 to 515 in both forms; 500 wraps to
        // 244 and 515 to 3.
        EXPECT_EQ(sector[496], uint8_t(500));
        EXPECT_EQ(sector[511], uint8_t(515));
    }
}

} // namespace
