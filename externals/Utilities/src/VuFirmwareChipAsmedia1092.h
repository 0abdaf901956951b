// The ASMedia 1092 port-multiplier chip. It takes no commands of its own: it watches the
// single-sector reads sent to the drive and reads the sequence of their block addresses as a
// message, then answers in an acknowledgement sector at a fixed block. Only the firmware
// version can be asked for.
#pragma once

#include <cstdint>

#include "VuFirmwareChip.h"

namespace Kovix {

class VuFirmwareChipAsmedia1092 : public VuFirmwareChip
{
public:
    // One command and its exchange.
    struct _COMMAND_PACKET
    {
        uint16_t signature[4];
        uint8_t header[2][4];
        // Long form: 128 payload bytes, then the 4 CRC bytes. Short form: the CRC bytes first.
        uint8_t data[132];
        bool longForm;
        uint64_t* lbaList; // room for at least 144 addresses
        uint32_t lbaCount;
        uint8_t* sector; // 512 bytes, filled by every read
        uint64_t ackLBA;
        uint32_t ackStatus;
    };

    // The acknowledgement as the chip's firmware lays it out (see cmdPack2Buffer).
    struct _INTERFACE_ACK_DATA
    {
        uint8_t bytes[516];
    };

    // Statuses of the acknowledgement and of the exchange.
    enum : uint32_t
    {
        AckOK = 0x00,
        AckVersion = 0x20,
        AckUnknown = 0xF4,     // byte 48 of the sector held no known status
        ExchangeFailed = 0xF1, // a read failed or the chip object is not active
        AckTimeout = 0xF2,
        PacketFailed = 0xFF,
    };

    static const uint64_t SeparatorLBA = 0x5FFF;
    static const uint64_t AckLBA = 17;
    static const uint32_t ShortPacketLength = 16;
    static const uint32_t LongPacketLength = 144;

    VuFirmwareChipAsmedia1092();
    ~VuFirmwareChipAsmedia1092() override = default;

    // Eight answer bytes as "B0B1B2_B3_B4_B5_B6B7" in upper-case hex; empty on any failure.
    std::string firmwareVersion(VuDeviceDiskObject* device) override;
    bool updateFirmware(VuDeviceDiskObject*, const std::string&) override { return false; }
    bool resetChip(VuDeviceDiskObject*) override { return false; }
    std::string firmwareChipName() override { return "Asmedia1092"; }

    std::string getFirmwareVersionSR(const VuDeviceDiskObject* device);
    // Builds the packet's address list and reads each address: 0, or PacketFailed.
    uint32_t sendPacket(const VuDeviceDiskObject* device, _COMMAND_PACKET* packet);
    // Reads the packet's existing address list again; 0 for an empty list.
    uint32_t sendPhysicalLBA(const VuDeviceDiskObject* device, _COMMAND_PACKET* packet);
    // Polls the acknowledgement block until the chip answers or `timeout` milliseconds pass:
    // 0 with the mapped status in the packet, or ExchangeFailed or AckTimeout.
    uint32_t getAckData(const VuDeviceDiskObject* device, unsigned int timeout, _COMMAND_PACKET* packet);
    // One read of the acknowledgement block: 0 or ExchangeFailed.
    uint32_t readAck(const VuDeviceDiskObject* device, _COMMAND_PACKET* packet);
    static uint32_t getAckStatus(unsigned char status);

    // One 512-byte block into `sector`, whether the object is active or not.
    bool sendLBA2(unsigned long lba, const VuDeviceDiskObject* device, unsigned char* sector);
    // The same, refused while the object is not active.
    bool sendLBA(unsigned long lba, const VuDeviceDiskObject* device, unsigned char* sector);
    bool sendLBA1(unsigned long, const VuDeviceDiskObject*, unsigned char*) { return false; }

    // CRC-32 of zlib and IEEE 802.3.
    static uint32_t getCrc32(const unsigned char* data, unsigned int length);
    // The low `bits` bits of the value in reverse order.
    static unsigned long reflect(unsigned long value, unsigned char bits);
    static void btlExchange(unsigned char* data, unsigned int length);
    static void cmdPack2Buffer(const _INTERFACE_ACK_DATA* ack, unsigned char* sector, bool longForm);

private:
    static void buildAddressList(_COMMAND_PACKET* packet);
    uint32_t sendAddressList(const VuDeviceDiskObject* device, _COMMAND_PACKET* packet);

    bool active;
};

} // namespace Kovix
