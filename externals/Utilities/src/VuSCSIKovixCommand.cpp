/*
 * Runs the maker's vendor commands, each carried as one sector through a SMART log write and read.
 * Each command method hands two lambdas to command(): one fills the request through a create_
 * method, the other decodes a reply that has passed checkResultBuffer. The constructor picks the
 * ATA or the SCSI transport for the object's whole life, and without one the commands fail.
 * Results are 0 for success, 1 for a reply that does not fit its request, and 2 for a failed
 * transport or refused content. A sequence number kept in the object ties each reply to its
 * request.
 */
#include "VuSCSIKovixCommand.h"

#include "ATAUtilities.h"
#include "SCSIUtilities.h"
#include "VuApplication.h"
#include "VuDeviceDiskObject.h"
#include "VuKovixDevice.h"
#include "VuLogger.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Kovix {

namespace {

const char kSignature[] = "KOVIX000";
const size_t kSignatureLength = 8;
const size_t kPayload = 15; // first payload byte of a sector

// SMART register words: LBA low (log address 0), mid 0x4F, high 0xC2, device 0x4F or 0xA0.
const uint64_t kRegisterWord = 0x4FC24F00;
const uint64_t kMultiInterfaceRegisterWord = 0xA0C24F00;

// Members of a volume's member table: bytes 56-119, two per byte.
const int kMaxRaidMembers = 128;

const char kContext[] = "VuSCSIKovixCommand";

// The command set logs at debug level only, which the application logger does not write: the
// texts of a line are made only when it is. Returns the logger that writes it, or null.
const VuLogger* debugLogger()
{
    VuApplication* application = VuApplication::GetInstance();
    const VuLogger* logger = application != nullptr ? application->logger() : nullptr;
    return logger != nullptr && logger->writes(VuLoggerPriorityDebug) ? logger : nullptr;
}

void logDebug(const char* message, const char* context)
{
    if (const VuLogger* logger = debugLogger())
        logger->debug(message, context);
}

uint16_t bigEndian16(const unsigned char* bytes)
{
    return uint16_t((bytes[0] << 8) | bytes[1]);
}

// The bytes 01, 02, 03 give 0x010203.
unsigned int bigEndian24(const unsigned char* bytes)
{
    return (unsigned(bytes[0]) << 16) | (unsigned(bytes[1]) << 8) | bytes[2];
}

bool bit(unsigned char byte, int n)
{
    return (byte >> n) & 1;
}

// A null output means the caller does not want that value.
template <typename T> void put(T* output, T value)
{
    if (output)
        *output = value;
}

} // namespace

// Always two digits: 5 becomes "0x05".
std::string int_to_hex(unsigned char value)
{
    char text[8];
    const int length = std::snprintf(text, sizeof text, "0x%02X", value);
    if (length <= 0 || size_t(length) >= sizeof text)
        return std::string();
    return std::string(text, size_t(length));
}

// At most one transport is created. The register word is settled here too and then used for every
// command of the object: multi-interface models get 0xA0 in its top byte, others 0x4F.
VuSCSIKovixCommand::VuSCSIKovixCommand(const VuDeviceDiskObject* device, _ATA_OR_SCSIATA_INTERFACE choice)
    : _sequence(0), _ataUtilities(nullptr), _scsiUtilities(nullptr), _registerWord(kRegisterWord)
{
    logDebug("Create Kovix command manager (ATA or SCSI)", "VuSCSIKovixCommand::VuSCSIKovixCommand");
    if (!device)
        return; // no drive, no transport: every command fails
    VuDeviceInterface devInterface;
    {
        // Only for these reads: the transport takes the guard again for its own.
        VuDeviceDiskObject::ReadGuard guard(device);
        if (VuKovixDevice::isMultiInterfaceDevice(device))
            _registerWord = kMultiInterfaceRegisterWord;
        devInterface = device->devInterface();
    }
    // An explicit choice wins over the bus; any other value lets the bus decide. The transport
    // keeps the drive's pass-through lock until this object is destroyed, so the object should not
    // outlive the commands it is needed for.
    if (choice == ATA_INTERFACE) {
        _ataUtilities = new ATAUtilities(device);
    } else if (choice == SCSIATA_INTERFACE) {
        _scsiUtilities = new SCSIUtilities(device);
    } else {
        switch (devInterface) {
        case VuDeviceInterfaceUSB:
        case VuDeviceInterfaceFireWire:
            _scsiUtilities = new SCSIUtilities(device);
            break;
        case VuDeviceInterfacePCI:
        case VuDeviceInterfaceThunderbolt:
            // Works for Thunderbolt only: a PCI drive's commands all fail.
            _ataUtilities = new ATAUtilities(device);
            break;
        default:
            break;
        }
    }
}

VuSCSIKovixCommand::~VuSCSIKovixCommand()
{
    // The transports are reference counted; ours is the only reference, so this deletes them,
    // giving back the pass-through lock.
    if (_ataUtilities)
        _ataUtilities->release();
    if (_scsiUtilities)
        _scsiUtilities->release();
    logDebug("Delete Kovix command manager (ATA or SCSI)", "VuSCSIKovixCommand::~VuSCSIKovixCommand");
}

// Sends one request and fetches the reply through whichever transport exists. It neither builds
// nor checks the sector header.
int VuSCSIKovixCommand::doGenericATAWriteReadSmartLogCommand(unsigned long registerWord,
                                                             unsigned char* request,
                                                             unsigned long requestLength,
                                                             unsigned char* reply, unsigned long replyLength)
{
    logDebug("Try to send a Kovix Command", kContext);
    // Starts as a failure, so an object without a transport reports an error and not success.
    int transportResult = 1;
    if (_ataUtilities)
        transportResult = _ataUtilities->do_ATA_WriteReadSmartLog_cmd(registerWord, request, requestLength,
                                                                      reply, replyLength);
    else if (_scsiUtilities)
        transportResult = _scsiUtilities->do_SCSI_ATA_WriteReadSmartLog_cmd(
            registerWord, request, requestLength, reply, replyLength);
    // The transports' own error codes collapse into 2, which leaves 1 free for a reply that came
    // back but did not match.
    const int result = transportResult == 0 ? 0 : 2;
    logDebug(result == 0 ? "SUCESS on Kovix Command" : "ERROR on Kovix Command", kContext);
    return result;
}

// For callers with separate request and reply sectors. They call fillCommandBuffer before it and
// checkResultBuffer after it, since a result of 0 says only that the transfer worked.
int VuSCSIKovixCommand::applyGenericATASmartLogCommand(VuSCSIKovixCMD_Data& request,
                                                       VuSCSIKovixCMD_Data& reply)
{
    return doGenericATAWriteReadSmartLogCommand(static_cast<unsigned long>(_registerWord), request.bytes,
                                                VuSCSIKovixCMD_Data::Size, reply.bytes,
                                                VuSCSIKovixCMD_Data::Size);
}

// Writes the 15-byte header: the signature in bytes 0 to 7, 'W' in 8, sequence in 9, command in
// 10, zero in 11, subcommand in 12 and the payload length, high byte first, in 13 and 14. A
// 17-byte payload thus has 0x00, 0x11 there. The whole sector is cleared first, so a payload must
// be copied in afterwards.
unsigned char VuSCSIKovixCommand::fillCommandBuffer(VuSCSIKovixCMD_Data& request,
                                                    KovixCommandParameter& parameter)
{
    // Kept in the parameter because checkResultBuffer needs this request's number after the
    // counter has moved on.
    parameter.sequence = _sequence;
    std::memset(request.bytes, 0, sizeof request.bytes);
    std::memcpy(request.bytes, kSignature, kSignatureLength);
    request.bytes[8] = 'W';
    request.bytes[9] = parameter.sequence;
    request.bytes[10] = parameter.command;
    request.bytes[11] = 0;
    request.bytes[12] = parameter.subCommand;
    request.bytes[13] = uint8_t(parameter.requestLength >> 8);
    request.bytes[14] = uint8_t(parameter.requestLength);
    ++_sequence; // wraps from 255 to 0
    return parameter.sequence;
}

// A valid reply repeats the request's header with 'R' in byte 8 and its own payload length in
// bytes 13 and 14. For command 0x10, which expects 4 bytes, those two must be 0x00, 0x04. Since
// request and reply share one buffer in command(), the 'R' also catches a sector that comes back
// unchanged with its 'W'.
bool VuSCSIKovixCommand::checkResultBuffer(const VuSCSIKovixCMD_Data& reply,
                                           const KovixCommandParameter& parameter)
{
    const unsigned char* r = reply.bytes;
    return std::memcmp(r, kSignature, kSignatureLength) == 0 && r[8] == 'R' && r[9] == parameter.sequence &&
           r[10] == parameter.command && r[11] == 0 && r[12] == parameter.subCommand &&
           (parameter.anyReplyLength || bigEndian16(r + 13) == uint16_t(parameter.replyLength));
}

// Applies the same tests as checkResultBuffer but goes on after a mismatch and collects a text for
// each one. An empty string means the reply matches.
std::string VuSCSIKovixCommand::checkResultBufferVerbose(VuSCSIKovixCMD_Data& reply,
                                                         const KovixCommandParameter& parameter)
{
    const unsigned char* r = reply.bytes;
    std::string errors;
    if (std::memcmp(r, kSignature, kSignatureLength) != 0)
        errors += "[Error on bytes 0-7. Expected:'KOVIX000']";
    if (r[8] != 'R')
        errors += "[Error on on byte 8. Expected:'R']";
    if (r[9] != parameter.sequence)
        errors += "[Error on byte 9. Expected:'" + int_to_hex(parameter.sequence) + "']";
    if (r[10] != parameter.command)
        errors += "[Error on byte 10. Expected:'" + int_to_hex(parameter.command) + "']";
    if (r[12] != parameter.subCommand)
        errors += "[Error on byte 12. Expected:'" + int_to_hex(parameter.subCommand) + "']";
    if (r[11] != 0)
        errors += "[Error on byte 11. Expected:'" + int_to_hex(0) + "']";
    if (!parameter.anyReplyLength && bigEndian16(r + 13) != uint16_t(parameter.replyLength))
        errors += "[Error on bytes 13-14. Expected:'" + int_to_hex(uint8_t(parameter.replyLength >> 8)) +
                  "'-'" + int_to_hex(uint8_t(parameter.replyLength)) + "']";
    return errors;
}

// Records in the parameter what the reply must look like and builds the matching request. The
// payload must hold requestLength bytes and fit in the sector behind the header; null means there
// is none.
void VuSCSIKovixCommand::buildRequest(VuSCSIKovixCMD_Data& request, KovixCommandParameter& parameter,
                                      uint8_t command, uint8_t subCommand, uint32_t requestLength,
                                      uint32_t replyLength, bool anyReplyLength, const unsigned char* payload)
{
    parameter.command = command;
    parameter.subCommand = subCommand;
    parameter.requestLength = requestLength;
    parameter.replyLength = replyLength;
    parameter.anyReplyLength = anyReplyLength;
    // Comes after the assignments, because it reads them, and before the payload copy, because it
    // clears the sector.
    fillCommandBuffer(request, parameter);
    if (payload)
        std::memcpy(request.bytes + kPayload, payload, requestLength);
}

// The common path of the commands: build, send, check, decode. The decoder's return value becomes
// the command's result, so it can still refuse a well-formed reply with 2.
template <typename Create, typename Decode>
int VuSCSIKovixCommand::command(const char* method, Create create, Decode decode)
{
    if (const VuLogger* logger = debugLogger())
        logger->debug(method, std::string("VuSCSIKovixCommand::") + method);
    VuSCSIKovixCMD_Data sector;
    KovixCommandParameter parameter;
    create(sector, parameter);
    // One sector serves as both request and reply, so after this call the request is gone; the
    // parameter alone remembers what was asked.
    if (doGenericATAWriteReadSmartLogCommand(static_cast<unsigned long>(_registerWord), sector.bytes,
                                             VuSCSIKovixCMD_Data::Size, sector.bytes,
                                             VuSCSIKovixCMD_Data::Size) != 0)
        return 2;
    if (!checkResultBuffer(sector, parameter))
        return 1; // outputs untouched
    return decode(static_cast<const unsigned char*>(sector.bytes));
}

// Request builders ------------------------------------------------------------------------

void VuSCSIKovixCommand::create_GET_CAPABILITIES_cmd(VuSCSIKovixCMD_Data& request,
                                                     KovixCommandParameter& parameter)
{
    buildRequest(request, parameter, 0x10, 0x00, 0, 4, false, nullptr);
}

void VuSCSIKovixCommand::create_IDENTITY_GET_METADATA_cmd(VuSCSIKovixCMD_Data& request,
                                                          KovixCommandParameter& parameter)
{
    // The 31 bytes are 3 + 3 for two numbers, 8 for the serial, 1 for flags and 16 for the name,
    // which fills sector bytes 15 to 45.
    buildRequest(request, parameter, 0x40, 0x00, 0, 31, false, nullptr);
}

void VuSCSIKovixCommand::create_IDENTITY_SET_DEVICE_NAME_cmd(VuSCSIKovixCMD_Data& request,
                                                             KovixCommandParameter& parameter,
                                                             const std::string& name)
{
    // 0x80, then the name cut to 16 bytes or padded with zeros.
    unsigned char payload[17] = {0x80};
    // A name of 16 bytes or more fills the field and leaves no terminating zero.
    std::memcpy(payload + 1, name.data(), std::min<size_t>(name.size(), 16));
    buildRequest(request, parameter, 0x40, 0x01, sizeof payload, 0, false, payload);
}

void VuSCSIKovixCommand::create_ALERT_GET_CAPABILITIES_cmd(VuSCSIKovixCMD_Data& request,
                                                           KovixCommandParameter& parameter)
{
    buildRequest(request, parameter, 0x80, 0x00, 0, 2, false, nullptr);
}

void VuSCSIKovixCommand::create_ALERT_ENABLE_BUZZER_cmd(VuSCSIKovixCMD_Data& request,
                                                        KovixCommandParameter& parameter, bool enable)
{
    const unsigned char payload[1] = {enable ? uint8_t(1) : uint8_t(0)};
    buildRequest(request, parameter, 0x80, 0x01, sizeof payload, 0, false, payload);
}

void VuSCSIKovixCommand::create_ALERT_GET_STATUS_cmd(VuSCSIKovixCMD_Data& request,
                                                     KovixCommandParameter& parameter)
{
    buildRequest(request, parameter, 0x80, 0x02, 0, 4, false, nullptr);
}

void VuSCSIKovixCommand::create_ALERT_ACKNOWLEDGE_cmd(VuSCSIKovixCMD_Data& request,
                                                      KovixCommandParameter& parameter)
{
    buildRequest(request, parameter, 0x80, 0x03, 0, 0, false, nullptr);
}

void VuSCSIKovixCommand::create_GET_ECO_STATUS_cmd(VuSCSIKovixCMD_Data& request,
                                                   KovixCommandParameter& parameter)
{
    buildRequest(request, parameter, 0x60, 0x00, 0, 3, false, nullptr);
}

void VuSCSIKovixCommand::create_SET_ECO_STATUS_cmd(VuSCSIKovixCMD_Data& request,
                                                   KovixCommandParameter& parameter, bool first, bool second,
                                                   bool third, _standbyEcoValue standby, unsigned char apm)
{
    // Byte 0 holds the first flag in bit 6 and the second in bit 0, so both set give 0x41. The
    // standby value is sent only when the third flag is set and is 0 otherwise; the apm byte goes
    // out in either case.
    const unsigned char payload[3] = {uint8_t((first ? 0x40 : 0) | (second ? 1 : 0)),
                                      third ? standby : uint8_t(0), apm};
    buildRequest(request, parameter, 0x61, 0x00, sizeof payload, 0, false, payload);
}

void VuSCSIKovixCommand::create_GET_BUTTON_STATUS_cmd(VuSCSIKovixCMD_Data& request,
                                                      KovixCommandParameter& parameter)
{
    // The reply grows with the number of buttons, so the general length check is switched off and
    // the decoder compares length and count itself.
    buildRequest(request, parameter, 0x20, 0x00, 0, 1, true, nullptr);
}

void VuSCSIKovixCommand::create_GET_LED_STATUS_cmd(VuSCSIKovixCMD_Data& request,
                                                   KovixCommandParameter& parameter)
{
    buildRequest(request, parameter, 0x90, 0x00, 0, 1, true, nullptr);
}

void VuSCSIKovixCommand::create_SET_LED_STATUS_cmd(VuSCSIKovixCMD_Data& request,
                                                   KovixCommandParameter& parameter, bool on)
{
    const unsigned char payload[2] = {1, on ? uint8_t(1) : uint8_t(0)};
    buildRequest(request, parameter, 0x90, 0x01, sizeof payload, 0, true, payload);
}

void VuSCSIKovixCommand::create_GET_RAID_STATUS_GLOBAL(VuSCSIKovixCMD_Data& request,
                                                       KovixCommandParameter& parameter)
{
    // Shares command 0x50, subcommand 0x00 with the per-volume query; the first payload byte tells
    // them apart, 0 here and 1 there. With anyReplyLength set, the 38 is not compared with the
    // reply.
    const unsigned char payload[2] = {0, 0};
    buildRequest(request, parameter, 0x50, 0x00, sizeof payload, 38, true, payload);
}

void VuSCSIKovixCommand::create_GET_RAID_STATUS_LUN(VuSCSIKovixCMD_Data& request,
                                                    KovixCommandParameter& parameter, int lun)
{
    // Only the low 8 bits of the volume number are sent, so 256 would ask for volume 0.
    const unsigned char payload[2] = {1, uint8_t(lun)};
    buildRequest(request, parameter, 0x50, 0x00, sizeof payload, 0, true, payload);
}

void VuSCSIKovixCommand::create_GET_NB_HDD_SLOTS_SMART(VuSCSIKovixCMD_Data& request,
                                                       KovixCommandParameter& parameter)
{
    buildRequest(request, parameter, 0xA0, 0x00, 0, 1, false, nullptr);
}

void VuSCSIKovixCommand::create_SEND_CMD_SMART(VuSCSIKovixCMD_Data& request, KovixCommandParameter& parameter,
                                               int slot, bool flag)
{
    // The flag is sent inverted: true goes out as 0, false as 1.
    const unsigned char payload[2] = {uint8_t(slot), flag ? uint8_t(0) : uint8_t(1)};
    buildRequest(request, parameter, 0xA0, 0xD0, sizeof payload, 0, true, payload);
}

void VuSCSIKovixCommand::create_GET_NB_HDD_SLOTS_IDENTIFY(VuSCSIKovixCMD_Data& request,
                                                          KovixCommandParameter& parameter)
{
    buildRequest(request, parameter, 0xA1, 0x00, 0, 1, false, nullptr);
}

void VuSCSIKovixCommand::create_SEND_CMD_IDENTIFY(VuSCSIKovixCMD_Data& request,
                                                  KovixCommandParameter& parameter, int slot, bool flag)
{
    const unsigned char payload[2] = {uint8_t(slot), flag ? uint8_t(0) : uint8_t(1)};
    // Unlike the SMART counterpart, this one accepts only a reply of exactly 256 bytes.
    buildRequest(request, parameter, 0xA1, 0x01, sizeof payload, 256, false, payload);
}

// Commands ---------------------------------------------------------------------------------

int VuSCSIKovixCommand::do_GET_CAPABILITIES_cmd(unsigned int& capabilities)
{
    const int result = command(
        "do_GET_CAPABILITIES_cmd",
        [&](VuSCSIKovixCMD_Data& sector, KovixCommandParameter& parameter) {
            create_GET_CAPABILITIES_cmd(sector, parameter);
        },
        [&](const unsigned char* s) {
            // The payload word is little-endian although the header's length is big-endian: bytes
            // 01, 02, 00, 00 give 0x0201.
            capabilities =
                unsigned(s[15]) | (unsigned(s[16]) << 8) | (unsigned(s[17]) << 16) | (unsigned(s[18]) << 24);
            return 0;
        });
    // Only a transport failure, not a mismatched reply, clears the word.
    if (result == 2)
        capabilities = 0;
    return result;
}

// Any of the pointers may be null. Byte 29 is shared: bit 7 is the flag and bits 0 to 2 are the
// low bits, so 0x83 gives true and 3.
int VuSCSIKovixCommand::do_IDENTITY_GET_METADATA_cmd(unsigned int* first, unsigned int* second,
                                                     std::string* serial, bool* flag, std::string* deviceName,
                                                     unsigned int* lowBits)
{
    return command(
        "do_IDENTITY_GET_METADATA_cmd",
        [&](VuSCSIKovixCMD_Data& sector, KovixCommandParameter& parameter) {
            create_IDENTITY_GET_METADATA_cmd(sector, parameter);
        },
        [&](const unsigned char* s) {
            put(first, bigEndian24(s + 15));
            put(second, bigEndian24(s + 18));
            // Exactly 8 and 16 bytes, zero bytes included.
            put(serial, std::string(reinterpret_cast<const char*>(s + 21), 8));
            put(flag, bit(s[29], 7));
            put(deviceName, std::string(reinterpret_cast<const char*>(s + 30), 16));
            put(lowBits, unsigned(s[29] & 0x07));
            return 0;
        });
}

// There is nothing to decode: the lambda just returns 0, so success means that the reply header
// matched with a payload length of 0. The other setters with an empty decoder report success in
// the same way once their header check has passed.
int VuSCSIKovixCommand::do_IDENTITY_SET_DEVICE_NAME_cmd(const std::string& name)
{
    return command(
        "do_IDENTITY_SET_DEVICE_NAME_cmd",
        [&](VuSCSIKovixCMD_Data& sector, KovixCommandParameter& parameter) {
            create_IDENTITY_SET_DEVICE_NAME_cmd(sector, parameter, name);
        },
        [](const unsigned char*) { return 0; });
}

// The three alarm kinds come from byte 16, buzzer and acknowledge from byte 15. A byte 16 of 0xA0
// means temperature and raid but no fan.
int VuSCSIKovixCommand::do_ALERT_GET_CAPABILITIES_cmd(bool* temperature, bool* fan, bool* raid, bool* buzzer,
                                                      bool* acknowledge)
{
    return command(
        "do_ALERT_GET_CAPABILITIES_cmd",
        [&](VuSCSIKovixCMD_Data& sector, KovixCommandParameter& parameter) {
            create_ALERT_GET_CAPABILITIES_cmd(sector, parameter);
        },
        [&](const unsigned char* s) {
            put(temperature, bit(s[16], 7));
            put(fan, bit(s[16], 6));
            put(raid, bit(s[16], 5));
            put(buzzer, bit(s[15], 7));
            put(acknowledge, bit(s[15], 6));
            return 0;
        });
}

int VuSCSIKovixCommand::do_ALERT_ENABLE_BUZZER_cmd(bool enable, void* /*unused*/)
{
    return command(
        "do_ALERT_ENABLE_BUZZER_cmd",
        [&](VuSCSIKovixCMD_Data& sector, KovixCommandParameter& parameter) {
            create_ALERT_ENABLE_BUZZER_cmd(sector, parameter, enable);
        },
        [](const unsigned char*) { return 0; });
}

int VuSCSIKovixCommand::do_ALERT_GET_STATUS_cmd(unsigned int& level, bool* buzzer, bool* temperature,
                                                bool* fan, bool* raid)
{
    return command(
        "do_ALERT_GET_STATUS_cmd",
        [&](VuSCSIKovixCMD_Data& sector, KovixCommandParameter& parameter) {
            create_ALERT_GET_STATUS_cmd(sector, parameter);
        },
        [&](const unsigned char* s) {
            // Tested before any output is written, so a refused reply leaves the caller's values
            // alone. Levels run from 0 to 2; a byte of 0x82 means level 2 with the buzzer bit set.
            if ((s[15] & 0x03) == 3)
                return 2; // not a level
            level = s[15] & 0x03;
            put(buzzer, bit(s[15], 7));
            put(temperature, bit(s[18], 7));
            put(fan, bit(s[18], 6));
            put(raid, bit(s[18], 5));
            return 0;
        });
}

int VuSCSIKovixCommand::do_ALERT_ACKNOWLEDGE_cmd(void* /*unused*/)
{
    return command(
        "do_ALERT_ACKNOWLEDGE_cmd",
        [&](VuSCSIKovixCMD_Data& sector, KovixCommandParameter& parameter) {
            create_ALERT_ACKNOWLEDGE_cmd(sector, parameter);
        },
        [](const unsigned char*) { return 0; });
}

// Byte 15 packs the four flags, and each output is named after its bit. The request that sets the
// state writes only bits 6 and 0 of that byte.
int VuSCSIKovixCommand::do_GET_ECO_STATUS_cmd(bool* bit6, bool* bit0, bool* bit1, bool* bit5,
                                              _standbyEcoValue* standby, unsigned char* apm)
{
    return command(
        "do_GET_ECO_STATUS_cmd",
        [&](VuSCSIKovixCMD_Data& sector, KovixCommandParameter& parameter) {
            create_GET_ECO_STATUS_cmd(sector, parameter);
        },
        [&](const unsigned char* s) {
            put(bit6, bit(s[15], 6));
            put(bit0, bit(s[15], 0));
            put(bit1, bit(s[15], 1));
            put(bit5, bit(s[15], 5));
            put(standby, _standbyEcoValue(s[16]));
            put(apm, s[17]);
            return 0;
        });
}

int VuSCSIKovixCommand::do_SET_ECO_STATUS_cmd(bool first, bool second, bool third, _standbyEcoValue standby,
                                              unsigned char apm)
{
    return command(
        "do_SET_ECO_STATUS_cmd",
        [&](VuSCSIKovixCMD_Data& sector, KovixCommandParameter& parameter) {
            create_SET_ECO_STATUS_cmd(sector, parameter, first, second, third, standby, apm);
        },
        [](const unsigned char*) { return 0; });
}

int VuSCSIKovixCommand::do_GET_BUTTON_STATUS_cmd(
    unsigned char& count, std::vector<std::pair<_button_type, _button_status>>& buttons)
{
    return command(
        "do_GET_BUTTON_STATUS_cmd",
        [&](VuSCSIKovixCMD_Data& sector, KovixCommandParameter& parameter) {
            create_GET_BUTTON_STATUS_cmd(sector, parameter);
        },
        [&](const unsigned char* s) {
            // Written before the length test, so on a result of 2 the count has changed while the
            // button list has not.
            count = s[15];
            // The payload is the count byte plus one byte per button, so two buttons need a length
            // of 3.
            if (bigEndian16(s + 13) != count + 1)
                return 2; // the length disagrees with the count
            buttons.clear();
            // The list is replaced, not extended. With the largest count, 255, the last entry is
            // sector byte 270.
            for (int i = 0; i < count; ++i) {
                const unsigned char entry = s[16 + i];
                // The top bit is the type and the other seven the status: 0x81 gives type 1,
                // status 1.
                buttons.emplace_back(_button_type(entry >> 7), _button_status(entry & 0x7F));
            }
            return 0;
        });
}

// Both lights are read from byte 17, red in bit 1 and blue in bit 0, so 0x03 reports both on.
int VuSCSIKovixCommand::do_GET_LED_STATUS_cmd(bool* red, bool* blue)
{
    return command(
        "do_GET_LED_STATUS_cmd",
        [&](VuSCSIKovixCMD_Data& sector, KovixCommandParameter& parameter) {
            create_GET_LED_STATUS_cmd(sector, parameter);
        },
        [&](const unsigned char* s) {
            put(red, bit(s[17], 1));
            put(blue, bit(s[17], 0));
            return 0;
        });
}

int VuSCSIKovixCommand::do_SET_LED_STATUS_cmd(bool on)
{
    return command(
        "do_SET_LED_STATUS_cmd",
        [&](VuSCSIKovixCMD_Data& sector, KovixCommandParameter& parameter) {
            create_SET_LED_STATUS_cmd(sector, parameter, on);
        },
        [](const unsigned char*) { return 0; });
}

int VuSCSIKovixCommand::do_GET_RAID_STATUS_GLOBAL(bool* flag, int* value1, int* value2, int* value3,
                                                  std::vector<bool>* bits)
{
    return command(
        "do_GET_RAID_STATUS_GLOBAL",
        [&](VuSCSIKovixCMD_Data& sector, KovixCommandParameter& parameter) {
            create_GET_RAID_STATUS_GLOBAL(sector, parameter);
        },
        [&](const unsigned char* s) {
            put(flag, bit(s[17], 7));
            put(value1, int(s[18]));
            put(value2, int(s[19]));
            put(value3, int(s[20]));
            if (bits) {
                bits->clear();
                // The bitmap must reach the bit numbered by byte 19: a value of 9 needs (9 >> 3) +
                // 1 = 2 bytes, and 255 needs 32, ending at byte 52, the last of the 38 payload
                // bytes.
                const int bytes = std::min((s[19] >> 3) + 1, 32);
                for (int i = 0; i < bytes; ++i) {
                    // Lowest bit first, so entry n is bit n % 8 of byte 21 + n / 8. Whole bytes
                    // are unpacked, so the vector's size is a multiple of 8: a value of 9 yields
                    // 16 entries.
                    for (int b = 0; b < 8; ++b)
                        bits->push_back(bit(s[21 + i], b));
                }
            }
            return 0;
        });
}

// Reads one volume's type, state, name and member disks. Each pointer may be null, and the list of
// members is built only when it is asked for.
int VuSCSIKovixCommand::do_GET_RAID_STATUS_LUN(int lun, int diskCount, _RAID_Type* type, _RAID_Status* status,
                                               unsigned char* name, unsigned int* unused1,
                                               unsigned long long* unused2, unsigned long long* unused3,
                                               unsigned int* memberCount,
                                               std::vector<std::pair<unsigned int, _HDD_Status>>* members)
{
    return command(
        "do_GET_RAID_STATUS_LUN",
        [&](VuSCSIKovixCMD_Data& sector, KovixCommandParameter& parameter) {
            create_GET_RAID_STATUS_LUN(sector, parameter, lun);
        },
        [&](const unsigned char* s) {
            put(type, _RAID_Type(s[17]));
            put(status, _RAID_Status(s[18]));
            // Sixteen raw bytes: the caller's buffer must hold them, and no terminating zero is
            // added.
            if (name)
                std::memcpy(name, s + 19, 16);
            put(unused1, 0u);
            put(unused2, 0ull);
            put(unused3, 0ull);
            put(memberCount, unsigned(s[55]));
            // From here on members are appended to whatever the vector already holds; unlike the
            // button list, it is not cleared first.
            if (!members)
                return 0;

            // Member 2k is the high nibble of byte 56 + k, member 2k + 1 its low nibble.
            const auto state = [s](int member) {
                // With 0x30 in byte 57, member 2 has state 3 and member 3 has state 0.
                const unsigned char byte = s[56 + member / 2];
                return _HDD_Status(member % 2 == 0 ? byte >> 4 : byte & 0x0F);
            };
            if (s[17] == 3) {
                // JBOD: every member up to the caller's disk count, empty ones too; the member table
                // holds no more than kMaxRaidMembers.
                const int listed = std::min(diskCount, kMaxRaidMembers);
                // The index is kept beside the state, so a caller can tell the slots apart. A disk
                // count of 0 or less lists none.
                for (int member = 0; member < listed; ++member)
                    members->emplace_back(unsigned(member), state(member));
                return 0;
            }
            // Other types: the used members only, until byte 55 of them are listed. The first byte is
            // always read.
            unsigned int listed = 0;
            // Walks the table one byte, hence two members, at a time. State 0 marks an empty slot,
            // which is skipped without being counted.
            for (int k = 0;; ++k) {
                for (int member = 2 * k; member < 2 * k + 2; ++member) {
                    if (state(member) != 0) {
                        members->emplace_back(unsigned(member), state(member));
                        ++listed;
                    }
                }
                // Tested only after both halves of a byte, so the list can hold one member more
                // than byte 55 says: with 1 there and 0x11 in byte 56, members 0 and 1 are both
                // listed. The second condition stops at k = 63, byte 119, when fewer used members
                // exist than announced.
                if (listed >= s[55] || 2 * k + 2 >= kMaxRaidMembers)
                    break;
            }
            return 0;
        });
}

// On a result other than 0 the count keeps the caller's value.
int VuSCSIKovixCommand::do_GET_NB_HDD_SLOTS_SMART(int& count)
{
    return command(
        "do_GET_NB_HDD_SLOTS_SMART",
        [&](VuSCSIKovixCMD_Data& sector, KovixCommandParameter& parameter) {
            create_GET_NB_HDD_SLOTS_SMART(sector, parameter);
        },
        [&](const unsigned char* s) {
            count = s[15];
            return 0;
        });
}

// The result tells only whether the drive answered with a matching header; the reply's payload is
// not handed to the caller.
int VuSCSIKovixCommand::do_SEND_CMD_SMART(int slot, bool flag)
{
    return command(
        "do_SEND_CMD_SMART",
        [&](VuSCSIKovixCMD_Data& sector, KovixCommandParameter& parameter) {
            create_SEND_CMD_SMART(sector, parameter, slot, flag);
        },
        [](const unsigned char*) { return 0; });
}

int VuSCSIKovixCommand::do_GET_NB_HDD_SLOTS_IDENTIFY(int& count)
{
    return command(
        "do_GET_NB_HDD_SLOTS_IDENTIFY",
        [&](VuSCSIKovixCMD_Data& sector, KovixCommandParameter& parameter) {
            create_GET_NB_HDD_SLOTS_IDENTIFY(sector, parameter);
        },
        [&](const unsigned char* s) {
            count = s[15];
            return 0;
        });
}

// Success means that the header matched and announced 256 bytes; those bytes are not passed on.
int VuSCSIKovixCommand::do_SEND_CMD_IDENTIFY(int slot, bool flag)
{
    return command(
        "do_SEND_CMD_IDENTIFY",
        [&](VuSCSIKovixCMD_Data& sector, KovixCommandParameter& parameter) {
            create_SEND_CMD_IDENTIFY(sector, parameter, slot, flag);
        },
        [](const unsigned char*) { return 0; });
}

// Takes the serial from words 10 to 19, the firmware from words 23 to 26 and the model from words
// 27 to 46 of an IDENTIFY DEVICE block, which must therefore hold at least 94 bytes. Padding
// spaces are kept, so the results always have 20, 8 and 40 characters.
void VuSCSIKovixCommand::decodeATAIdentifyStrings(const unsigned char* block, std::string& firmware,
                                                  std::string& serial, std::string& model)
{
    // ATA strings hold two characters per 16-bit word, the first in the high byte.
    const auto text = [block](int first, int length) {
        std::string out(size_t(length), '\0');
        // Swaps each pair: the bytes 'B', 'A' come out as "AB".
        for (int i = 0; i + 1 < length; i += 2) {
            out[size_t(i)] = char(block[first + i + 1]);
            out[size_t(i + 1)] = char(block[first + i]);
        }
        return out;
    };
    serial = text(20, 20);
    firmware = text(46, 8);
    model = text(54, 40);
}

int VuSCSIKovixCommand::do_IDENTIFY_DEVICE_ATA_cmd(unsigned char& /*unused*/)
{
    // No IDENTIFY DEVICE is sent through the vendor command set: the transport's own identify
    // call serves that. What stays here is the decoding of a (zeroed) block, and a failure.
    logDebug("do_IDENTIFY_DEVICE_ATA_cmd", "VuSCSIKovixCommand::do_IDENTIFY_DEVICE_ATA_cmd");
    const unsigned char block[512] = {};
    std::string firmware, serial, model;
    decodeATAIdentifyStrings(block, firmware, serial, model);
    return 2;
}

// Value helpers ----------------------------------------------------------------------------

bool VuSCSIKovixCommand::computeStandByValue(unsigned char code, unsigned int& hours, unsigned int& minutes,
                                             unsigned int& seconds)
{
    if (code == 0) {
        hours = minutes = seconds = 0;
    } else if (code <= 240) {
        // Codes 1 to 240 count in steps of 5 seconds: 150 is 750 seconds, so 12 minutes 30, and
        // 240 is 20 minutes.
        hours = 0;
        minutes = (code * 5u) / 60;
        seconds = (code * 5u) % 60;
    } else if (code <= 251) {
        // Codes 241 to 251 count in steps of 30 minutes: 243 is 90 minutes, so 1 hour 30, and 251
        // is 5 hours 30.
        const unsigned int total = (code - 240u) * 30;
        hours = total / 60;
        minutes = total % 60;
        seconds = 0;
    } else if (code == 252) {
        hours = 0;
        minutes = 21;
        seconds = 0;
    } else if (code == 253) {
        hours = 12;
        minutes = seconds = 0;
    } else if (code == 255) {
        hours = 0;
        minutes = 21;
        seconds = 15;
    } else {
        return false; // 254 is reserved
    }
    return true;
}

bool VuSCSIKovixCommand::setAPMValue(unsigned char& apm, unsigned char level, bool /*standbyAllowed*/,
                                     bool maximumPerformance)
{
    // A level has seven bits, because the top bit is added below. A larger one is refused before
    // apm is written, even when maximum performance is asked for.
    if (level & 0x80)
        return false;
    apm = maximumPerformance ? 0xFE : uint8_t(level | 0x80);
    return true;
}

// Splits an ATA power management byte into its parts. 0 and 0xFF are no levels and are refused
// with the outputs untouched.
bool VuSCSIKovixCommand::computeAPMValue(unsigned char apm, unsigned char& level, bool& standbyAllowed,
                                         bool& maximumPerformance)
{
    if (apm == 0 || apm == 0xFF)
        return false;
    if (apm == 0xFE) {
        // Only this flag is written for 0xFE; level and standbyAllowed keep the caller's values
        // and must not be read as results.
        maximumPerformance = true;
        return true;
    }
    maximumPerformance = false;
    // The top bit means that the drive may not go to standby. Both halves give levels from 0: 0x90
    // becomes level 16 without standby, and 0x01 becomes level 0 with standby, since that half
    // starts at 1.
    if (apm & 0x80) {
        standbyAllowed = false;
        level = apm & 0x7F;
    } else {
        standbyAllowed = true;
        level = apm - 1;
    }
    return true;
}

} // namespace Kovix
