#include "VuFirmwareChipAsmedia1092.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "SCSIUtilities.h"
#include "VuDeviceDiskObject.h"
#include "VuThread.h"

namespace Kovix {

namespace {

const unsigned int kSector = 512;
const char kAckHead[] = "__ASMEDIA2109A__";
const char kAckTail[] = "_PORTMULTIPLIER_";
const size_t kAckTagLength = 16;
const size_t kAckStatusByte = 48;
const size_t kVersionBytes = 88;
const unsigned int kAckPollMs = 10;
const unsigned int kVersionTimeoutMs = 3000;

// Builds the table for the reflected CRC: every byte value is shifted right eight times, and the
// polynomial is mixed in when a one bit falls out. Entry 128 reaches 1 after seven shifts, so the
// eighth makes it 0xEDB88320.
std::array<uint32_t, 256> crcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

// Both ends of the sector must carry their tag, so ordinary disk data at the polled block is not
// taken for an answer.
bool isAcknowledgement(const unsigned char* sector)
{
    return std::memcmp(sector, kAckHead, kAckTagLength) == 0 &&
           std::memcmp(sector + kSector - kAckTagLength, kAckTail, kAckTagLength) == 0;
}

} // namespace

// Until firmwareVersion sets the flag, sendLBA and getAckData fail, so getFirmwareVersionSR on a
// fresh object returns an empty string.
VuFirmwareChipAsmedia1092::VuFirmwareChipAsmedia1092() : active(false) {}

std::string VuFirmwareChipAsmedia1092::firmwareVersion(VuDeviceDiskObject* device)
{
    active = true;
    return getFirmwareVersionSR(device);
}

std::string VuFirmwareChipAsmedia1092::getFirmwareVersionSR(const VuDeviceDiskObject* device)
{
    unsigned char sector[kSector] = {};
    uint64_t lbaList[512] = {};
    _COMMAND_PACKET packet;
    std::memset(&packet, 0, sizeof packet);
    const uint16_t signature[4] = {0x0043, 0x0071, 0x00A7, 0x00DF};
    const uint8_t header[2][4] = {{0x00, 0x04, 0xEF, 0xFF}, {0x11, 0xCF, 0xDF, 0xEF}};
    std::memcpy(packet.signature, signature, sizeof signature);
    std::memcpy(packet.header, header, sizeof header);
    // The CRC covers the 8 signature bytes, low byte of each word first, then the 8 header bytes.
    // Splitting the words by hand keeps the result independent of the host's byte order: 0x0043
    // gives 0x43, 0x00.
    unsigned char covered[16];
    for (int i = 0; i < 4; ++i) {
        covered[2 * i] = static_cast<unsigned char>(signature[i] & 0xFF);
        covered[2 * i + 1] = static_cast<unsigned char>(signature[i] >> 8);
    }
    std::memcpy(covered + 8, header, sizeof header);
    const uint32_t crc = getCrc32(covered, sizeof covered);
    // The CRC goes out high byte first: 0x12345678 is stored as 12, 34, 56, 78.
    for (int i = 0; i < 4; ++i)
        packet.data[i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    packet.longForm = false;
    packet.lbaList = lbaList;
    packet.sector = sector;

    if (sendPacket(device, &packet) != 0)
        return std::string();
    // An acknowledgement with a status other than AckVersion, AckOK included, yields no version.
    if (getAckData(device, kVersionTimeoutMs, &packet) != 0 || packet.ackStatus != AckVersion)
        return std::string();
    const unsigned char* v = sector + kVersionBytes;
    char text[32];
    std::snprintf(text, sizeof text, "%02X%02X%02X_%02X_%02X_%02X_%02X%02X", v[0], v[1], v[2], v[3], v[4],
                  v[5], v[6], v[7]);
    return text;
}

// The address range tells which part of the message a value belongs to: signature words go as they
// are, header bytes from 0x100 and 0x200, payload from 0x300, CRC from 0x400. A short packet makes
// 4 + 8 + 4 = 16 addresses, a long one 144.
void VuFirmwareChipAsmedia1092::buildAddressList(_COMMAND_PACKET* packet)
{
    uint32_t n = 0;
    for (uint16_t word : packet->signature)
        packet->lbaList[n++] = word;
    for (int group = 0; group < 2; ++group) {
        // Byte 0x04 of group 0 becomes address 0x104, byte 0x11 of group 1 becomes 0x211.
        for (uint8_t byte : packet->header[group])
            packet->lbaList[n++] = (0x100u << group) + byte;
    }
    const uint8_t* crc = packet->data;
    if (packet->longForm) {
        for (int i = 0; i < 128; ++i)
            packet->lbaList[n++] = 0x300u + packet->data[i];
        crc = packet->data + 128;
    }
    for (int i = 0; i < 4; ++i)
        packet->lbaList[n++] = 0x400u + crc[i];
    packet->lbaCount = n;
}

uint32_t VuFirmwareChipAsmedia1092::sendPacket(const VuDeviceDiskObject* device, _COMMAND_PACKET* packet)
{
    buildAddressList(packet);
    return sendAddressList(device, packet);
}

uint32_t VuFirmwareChipAsmedia1092::sendPhysicalLBA(const VuDeviceDiskObject* device, _COMMAND_PACKET* packet)
{
    if (packet->lbaCount == 0)
        return 0;
    return sendAddressList(device, packet);
}

uint32_t VuFirmwareChipAsmedia1092::sendAddressList(const VuDeviceDiskObject* device, _COMMAND_PACKET* packet)
{
    // The chip watches addresses, not reads: a repeated address is split by the separator so
    // that two consecutive reads never name the same block.
    uint64_t previous = 0;
    for (uint32_t i = 0; i < packet->lbaCount; ++i) {
        const uint64_t lba = packet->lbaList[i];
        // The addresses 0x4AA, 0x4AA are read as 0x4AA, 0x5FFF, 0x4AA. Because previous starts at
        // 0, a leading address 0 gets a separator as well.
        if (lba == previous && !sendLBA(SeparatorLBA, device, packet->sector))
            return PacketFailed;
        if (!sendLBA(lba, device, packet->sector))
            return PacketFailed;
        previous = lba;
    }
    return 0;
}

uint32_t VuFirmwareChipAsmedia1092::getAckData(const VuDeviceDiskObject* device, unsigned int timeout,
                                               _COMMAND_PACKET* packet)
{
    packet->ackLBA = AckLBA;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (!active) {
            packet->ackStatus = ExchangeFailed;
            return ExchangeFailed;
        }
        // Without this read, each poll would name the same block as the one before. Its result is
        // ignored; only a failed read of the acknowledgement block ends the exchange.
        sendLBA2(SeparatorLBA, device, packet->sector);
        if (!active || !sendLBA2(packet->ackLBA, device, packet->sector)) {
            packet->ackStatus = ExchangeFailed;
            return ExchangeFailed;
        }
        if (isAcknowledgement(packet->sector))
            break;
        // Tested after a poll, so even a timeout of 0 gets one full try.
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeout)) {
            packet->ackStatus = AckTimeout;
            return AckTimeout;
        }
        VuThread::MSleep(kAckPollMs);
    }
    // The return value 0 means only that an answer came; the caller must still look at ackStatus,
    // which may be AckUnknown.
    packet->ackStatus = getAckStatus(packet->sector[kAckStatusByte]);
    return 0;
}

// Uses the address getAckData left in the packet and does not look for the tags.
uint32_t VuFirmwareChipAsmedia1092::readAck(const VuDeviceDiskObject* device, _COMMAND_PACKET* packet)
{
    return sendLBA(packet->ackLBA, device, packet->sector) ? 0u : uint32_t(ExchangeFailed);
}

// Known codes pass unchanged, so 0x20 stays AckVersion; a code such as 0x30 becomes AckUnknown.
uint32_t VuFirmwareChipAsmedia1092::getAckStatus(unsigned char status)
{
    switch (status) {
    case 0x00:
    case 0x10:
    case 0x20:
    case 0xC0:
    case 0xD0:
    case 0xE0:
    case 0xF0:
    case 0xFF:
        return status;
    default:
        return AckUnknown;
    }
}

bool VuFirmwareChipAsmedia1092::sendLBA2(unsigned long lba, const VuDeviceDiskObject* device,
                                         unsigned char* sector)
{
    std::memset(sector, 0, kSector);
    unsigned char block[kSector] = {};
    SCSIUtilities scsi(device);
    // The transport counts CHECK CONDITION as sent; a block that was not read is no answer.
    if (scsi.sendGoodSCSICommand(scsi.get_SCSI_READ(block, sizeof block, lba, 1, kSector, false)) != 0)
        return false;
    std::memcpy(sector, block, kSector);
    return true;
}

bool VuFirmwareChipAsmedia1092::sendLBA(unsigned long lba, const VuDeviceDiskObject* device,
                                        unsigned char* sector)
{
    return active && sendLBA2(lba, device, sector);
}

// The nine characters "123456789" give the well-known check value 0xCBF43926. Empty input gives 0,
// and the table is built once, on the first call.
uint32_t VuFirmwareChipAsmedia1092::getCrc32(const unsigned char* data, unsigned int length)
{
    static const std::array<uint32_t, 256> table = crcTable();
    if (length == 0)
        return 0;
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned int i = 0; i < length; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// With 4 bits, 0001 becomes 1000. Bits above the width are dropped, and the width is capped at the
// type's size to keep the shifts defined.
unsigned long VuFirmwareChipAsmedia1092::reflect(unsigned long value, unsigned char bits)
{
    const unsigned int width = std::min<unsigned int>(bits, sizeof(unsigned long) * 8);
    unsigned long reflected = 0;
    for (unsigned int i = 0; i < width; ++i) {
        if (value & (1ul << i))
            reflected |= 1ul << (width - 1 - i);
    }
    return reflected;
}

void VuFirmwareChipAsmedia1092::btlExchange(unsigned char* data, unsigned int length)
{
    std::reverse(data, data + length);
}

// Packs the 516-byte acknowledgement into a 512-byte sector. The long form keeps bytes 80 to 211
// in place; the short form keeps 80 to 83, skips four and moves 88 to 215 down to 84. The last 16
// bytes move from 500 to 496, and sector bytes 212 to 495 are left as they were.
void VuFirmwareChipAsmedia1092::cmdPack2Buffer(const _INTERFACE_ACK_DATA* ack, unsigned char* sector,
                                               bool longForm)
{
    const uint8_t* a = ack->bytes;
    std::memcpy(sector, a, 80);
    if (longForm) {
        std::memcpy(sector + 80, a + 80, 128 + 4);
    } else {
        std::memcpy(sector + 80, a + 80, 4);
        std::memcpy(sector + 84, a + 88, 128);
    }
    std::memcpy(sector + 496, a + 500, 16);
}

} // namespace Kovix
