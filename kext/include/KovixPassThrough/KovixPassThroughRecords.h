// The records exchanged between the pass-through driver's user client and the daemon's SCSI
// transport. Both sides include this one definition, so the layouts cannot drift apart.
#pragma once

#include <KovixHardwareConfig.h>
#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the records' fields are little-endian");

#pragma pack(push, 1)

// Acquire: the operation codes a client may send, each XOR opcodeKey; the whole record travels
// XORed with the scramble byte.
struct _kovixScsiCmd
{
    uint16_t opcodeCount; // 1 to 32
    uint8_t opcodeKey;    // not 0
    uint8_t opcodes[32];
};

// One SCSI command.
struct _kovixSRB
{
    uint8_t cdb[16];
    uint8_t cdbLength;         // 6, 10, 12 or 16
    uint8_t transferDirection; // see KovixSRBDirection
    uint8_t timeoutSeconds;    // above 60 counts as 60
    uint8_t reserved;
    uint64_t bufferAddress; // in the client process; 0 without data
    uint32_t transferLength;
};

// The outcome of a completed command.
struct _kovixSRBStatus
{
    uint8_t taskStatus; // SCSI status: 0 GOOD, 2 CHECK CONDITION, ...
    uint8_t reserved[3];
    uint8_t senseData[32]; // with CHECK CONDITION, else zero
};

#pragma pack(pop)

static_assert(sizeof(_kovixScsiCmd) == 35, "acquire record");
static_assert(offsetof(_kovixScsiCmd, opcodeKey) == 2 && offsetof(_kovixScsiCmd, opcodes) == 3,
              "acquire record");
static_assert(sizeof(_kovixSRB) == 32, "request record");
static_assert(offsetof(_kovixSRB, cdbLength) == 16 && offsetof(_kovixSRB, timeoutSeconds) == 18 &&
                  offsetof(_kovixSRB, bufferAddress) == 20 && offsetof(_kovixSRB, transferLength) == 28,
              "request record");
static_assert(sizeof(_kovixSRBStatus) == 36 && offsetof(_kovixSRBStatus, senseData) == 4, "status record");

enum KovixSRBDirection : uint8_t
{
    kKovixSRBNoData = 0,
    kKovixSRBFromDevice = 1, // into the client's buffer
    kKovixSRBToDevice = 2,   // out of the client's buffer
};

// The user client's external methods.
enum KovixScsiType00Method : uint32_t
{
    kKovixScsiType00Acquire = 0,
    kKovixScsiType00Release = 1,
    kKovixScsiType00SendSRB = 2,
    kKovixScsiType00InvalidatePolling = 3,
    kKovixScsiType00ValidatePolling = 4,
    kKovixScsiType00MethodCount = 5,
};

static const uint8_t kKovixPassThroughScramble = KOVIX_PASSTHROUGH_SCRAMBLE;
static const unsigned kKovixMaxOpcodes = 32;
static const unsigned kKovixMaxTimeoutSeconds = 60;

// Adds or removes the scramble byte: the same XOR both ways.
inline void KovixScrambleRecord(_kovixScsiCmd& record)
{
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&record);
    for (std::size_t i = 0; i < sizeof record; ++i)
        bytes[i] ^= kKovixPassThroughScramble;
}
