// A simulated drive: the vendor command set carried in SMART log sectors, the SCSI command
// blocks that reach it through the pass-through driver, the ATA SMART calls of the Thunderbolt
// path, and faults that can be switched on and off while it runs. Every call is thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace KovixSim {

enum Capability : uint32_t
{
    CapabilityLED = 1u << 0,
    CapabilityAlert = 1u << 1,
    CapabilityRAID = 1u << 2,
    CapabilityPower = 1u << 3,
    CapabilityEco = 1u << 4,
    CapabilityIdentify = 1u << 5,
    CapabilityButton = 1u << 6,
    CapabilityVault = 1u << 7,
};

// Member disk states of a RAID volume (4-bit).
enum MemberState : uint8_t
{
    MemberNotUsed = 0,
    MemberOK = 1,
    MemberSynchronizing = 8,
    MemberFailed = 12,
};

struct RaidVolume
{
    uint8_t type = 0;             // 0 RAID0, 1 RAID1, 3 JBOD, 5 RAID5, 6 RAID5S, 0x10 RAID10
    uint8_t status = 0;           // 0 operational, 1 building, 0x80 degraded, 0x81 synchronizing, 0xC0 broken
    std::string name;             // at most 16 bytes
    std::vector<uint8_t> members; // one 4-bit state per member
};

enum class BridgeChip
{
    None,
    Asmedia1051,  // image signature 90
    Asmedia1051E, // 90
    Asmedia1053,  // 75
    Asmedia1153,  // 60
    Asmedia1092,
};

struct DriveState
{
    // False for another maker's drive: request sectors go unanswered (the reply reads as zeros).
    bool speaksVendor = true;
    uint32_t capabilities = 0;
    // The device register its model's SMART log commands carry in the ATA PASS-THROUGH(12)
    // block: 0x4F, or 0xA0 for a multi-interface model. A block with another one is refused.
    uint8_t smartDevice = 0x4F;

    // Identity metadata.
    uint32_t identityNumber1 = 0; // 24 bits
    uint32_t identityNumber2 = 0; // 24 bits
    std::string serial;           // 8 bytes on the wire
    bool identityFlag = false;
    uint8_t identityValue = 0; // 3 bits
    std::string deviceName;    // 16 bytes on the wire

    // Alerts.
    bool temperatureAlertSupported = false;
    bool fanAlertSupported = false;
    bool raidAlertSupported = false;
    bool buzzerSupported = false;
    bool acknowledgeSupported = false;
    uint8_t alertLevel = 0; // 0..2
    bool buzzerEnabled = true;
    bool buzzerActive = false;
    bool temperatureAlert = false;
    bool fanAlert = false;
    bool raidAlert = false;

    // Power saving: flag byte (bit 0, bit 1 standby timer on, bit 5), standby code, APM value.
    uint8_t ecoFlags = 0;
    uint8_t standbyCode = 0;
    uint8_t apm = 0;
    unsigned standbyRequests = 0; // immediate standby commands received

    // Buttons: one entry per reported button state (bit 7 type, bits 0-6 status, 1 pressed).
    // A short press marks the first entry, a long press the last; a press is reported once.
    std::vector<uint8_t> buttons;

    bool redLed = false;
    bool blueLed = false;

    // RAID.
    bool raidPresent = false;
    uint8_t raidValue1 = 0;
    uint8_t raidSlots = 0; // also the disk count the daemon passes back for volume reports
    uint8_t raidValue3 = 0;
    std::vector<uint8_t> raidDiskBits; // bit list bytes, bit 0 first
    std::vector<RaidVolume> raidVolumes;

    uint8_t smartSlots = 0;
    uint8_t identifySlots = 0;

    // The disk behind the bridge: IDENTIFY DEVICE data and the readable block range.
    uint64_t blocks = 0x100000; // 512-byte blocks
    std::string model;
    std::string diskSerial;
    std::string firmware;

    // The bridge chip. ASMedia 105x/1153 chips answer their vendor command blocks (0xE0 read
    // configuration, 0xE1 write it, 0xE3 write a firmware image, 0xE4 read the version, 0xE8
    // reset); the 1092 reads its messages from the block addresses of single-sector reads and
    // answers in an acknowledgement sector at block 17.
    BridgeChip bridge = BridgeChip::None;
    std::vector<uint8_t> bridgeVersion;       // 6 bytes (105x, 1153) or 8 (1092)
    std::vector<uint8_t> bridgeConfiguration; // 128 bytes (105x, 1153)
    std::vector<uint8_t> bridgeFirmware;      // the firmware of the last image accepted
    unsigned bridgeResets = 0;
    unsigned bridgeConfigurationWrites = 0; // configuration writes (0xE1) accepted
    // A write-protected EEPROM refuses configuration and firmware writes (CHECK CONDITION).
    bool bridgeWriteProtected = false;
};

enum class FaultKind
{
    NoAnswer,       // SCSI: no answer, the call fails after its time-out; SMART: kIOReturnTimeout
    WrongSequence,  // vendor reply carries another sequence number
    BadStatus,      // vendor reply status byte = value (1 when 0); the 1092's acknowledgement status
    WrongLength,    // vendor reply length one more than it should be
    CheckCondition, // SCSI: CHECK CONDITION, sense key = value (4, hardware error, when 0)
    Slow,           // every answer comes delayMs late
    OpenRefused,    // IOServiceOpen, the driver's open and the SMART plug-in are refused
    WrongTag,       // the 1092's acknowledgement sector ends with another tag (count: reads of it)
};

struct Fault
{
    FaultKind kind = FaultKind::NoAnswer;
    uint32_t value = 0;
    // Slow: the delay. NoAnswer: how long the host waits before giving up (the command's own
    // time-out when 0 or longer).
    uint32_t delayMs = 0;
    // Commands it affects before it clears itself; 0 keeps it until cleared.
    uint32_t count = 0;
};

enum class DataDirection
{
    None,
    ToDevice,
    FromDevice,
};

struct ScsiOutcome
{
    bool delivered = false; // false: no answer (a service failure)
    bool timedOut = false;  // with delivered false: the time-out passed
    uint8_t taskStatus = 0; // 0 GOOD, 2 CHECK CONDITION
    uint8_t sense[32] = {}; // fixed-format sense data with CHECK CONDITION
    std::size_t senseLength = 0;
    uint64_t transferred = 0;
};

class SimulatedDrive
{
public:
    SimulatedDrive(std::string id, DriveState state);
    ~SimulatedDrive();
    SimulatedDrive(const SimulatedDrive&) = delete;
    SimulatedDrive& operator=(const SimulatedDrive&) = delete;

    const std::string& id() const { return _id; }
    DriveState state() const;
    void setState(const DriveState& state);
    // Changes the state under the drive's lock.
    template <typename Change> void change(Change&& change)
    {
        std::lock_guard<std::mutex> guard(_lock);
        change(_state);
    }

    // Run-time events.
    void pressButton(bool longPress);
    void setAlert(const std::string& kind, bool active); // "temperature", "fan", "raid", "buzzer"
    void injectFault(const Fault& fault);                // replaces a fault of the same kind
    void clearFault(FaultKind kind);
    void clearFaults();
    bool refusesOpen() const;
    // Whether any drive has a fault injected.
    static bool AnyFaulted();

    // One SCSI command block. data holds length bytes: read for ToDevice, written for FromDevice.
    ScsiOutcome execute(const uint8_t* cdb, std::size_t cdbLength, DataDirection direction, uint8_t* data,
                        std::size_t length, uint32_t timeoutMs);

    // The ATA SMART calls (sizes in bytes, whole sectors); IOKit return codes.
    int smartWriteLog(uint32_t address, const void* buffer, uint32_t size);
    int smartReadLog(uint32_t address, void* buffer, uint32_t size);
    int identify(void* buffer, uint32_t size, uint32_t* actualSize);

    // The vendor exchange itself: a request sector in, the reply sector out (no faults).
    void answer(const uint8_t request[512], uint8_t reply[512]);

    // How many vendor requests the drive has taken (for tests that count traffic).
    unsigned requestCount() const;

    // Rewrites every reply sector after the drive built it (before faults apply), for tests that
    // need replies no state gives, such as a fuzzer replaying sectors. It runs under the
    // drive's lock and must not call the drive. Empty: none.
    using ReplyFilter = std::function<void(const uint8_t* request, uint8_t* reply)>;
    void setReplyFilter(ReplyFilter filter);

private:
    bool takeFault(FaultKind kind, Fault& fault);
    bool takeFaultLocked(FaultKind kind, Fault& fault);
    // The faults a SMART call meets; kIOReturnSuccess lets the call go on.
    int smartFault();
    // Waits, unless the drive is being destroyed; false when it was cut short.
    bool pause(uint32_t milliseconds);
    void answerLocked(const uint8_t request[512], uint8_t reply[512]);
    void identifyLocked(uint8_t block[512]) const;
    bool bridgeCommand(const uint8_t* cdb, std::size_t cdbLength, DataDirection direction, uint8_t* data,
                       std::size_t length, ScsiOutcome& outcome);
    // The 1092's view of one single-sector read; true when it answered the block itself.
    bool watchRead(uint64_t lba, uint8_t* block);
    void storeRequest(const uint8_t* request);
    void fetchReply(uint8_t* reply);

    const std::string _id;
    mutable std::mutex _lock;
    std::condition_variable _stopping;
    bool _destroying = false;
    DriveState _state;
    std::vector<Fault> _faults;
    std::atomic<bool> _faulted{false}; // _faults is not empty; written under _lock
    void setFaultedLocked(bool faulted);
    ReplyFilter _filter;
    uint8_t _reply[512] = {};
    std::vector<uint64_t> _packet;        // the 1092's message so far
    uint64_t _lastWatched = ~uint64_t(0); // the 1092's last read address
    std::vector<uint8_t> _acknowledgement;
    unsigned _requests = 0;
};

} // namespace KovixSim
