/*
 * Plays a drive in memory, so that code talking to hardware can run against a DriveState. Requests
 * come in as SCSI commands through execute or as ATA calls through smartWriteLog, smartReadLog and
 * identify, and both ways end at the same state. A vendor exchange takes two steps: storeRequest
 * answers at once into _reply, and a later fetchReply hands that sector out, so the write must
 * come before the read. Injected faults are taken along the way to delay, refuse or spoil an
 * answer. Methods ending in Locked expect the caller to hold _lock; the others take it themselves,
 * and as it is not recursive they must not be called with it held.
 */
#include <KovixSim/SimulatedDrive.h>

#include <IOKit/IOReturn.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace KovixSim {

namespace {

// The array also holds a terminating zero, so comparisons and copies name 8 bytes instead of using
// sizeof.
const char kSignature[] = "KOVIX000";
const size_t kSector = 512;

// SCSI task status values. StatusGood doubles as the success value in byte 11 of a vendor reply.
enum : uint8_t
{
    StatusGood = 0,
    StatusCheckCondition = 2,
};

// Vendor reply status bytes for requests the drive refuses.
enum : uint8_t
{
    VendorUnsupported = 1, // the drive lacks the capability
    VendorBadParameter = 2,
    VendorUnknownCommand = 0xFF,
};

void PutText(uint8_t* to, size_t size, const std::string& text)
{
    // Text shorter than the field is followed by zeros. Text that fills or exceeds it is cut and
    // leaves no terminating zero, so readers must go by the field size.
    std::memset(to, 0, size);
    std::memcpy(to, text.data(), std::min(size, text.size()));
}

// ATA strings: space padded, the two bytes of each word swapped.
void PutATAText(uint8_t* to, size_t size, const std::string& text)
{
    // Cut first, then padded: "ABC" in a field of 4 becomes "ABC " and is stored as "BA C". The
    // size must be even, or the last byte is left unwritten.
    std::string padded = text.substr(0, size);
    padded.resize(size, ' ');
    for (size_t i = 0; i + 1 < size; i += 2) {
        to[i] = static_cast<uint8_t>(padded[i + 1]);
        to[i + 1] = static_cast<uint8_t>(padded[i]);
    }
}

// Takes a word index, not a byte offset, and stores the low byte first: word 60 lands in bytes 120
// and 121.
void PutWord(uint8_t* block, size_t word, uint16_t value)
{
    block[word * 2] = static_cast<uint8_t>(value);
    block[word * 2 + 1] = static_cast<uint8_t>(value >> 8);
}

// Takes at most 8 bytes, since earlier ones would be shifted out. The bytes 01 02 give 0x0102, or
// 258.
uint64_t BigEndian(const uint8_t* bytes, size_t count)
{
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// Builds fixed-format sense data. Byte 7 counts the bytes that follow it, so 8 + 10 gives the
// length of 18.
void Sense(ScsiOutcome& outcome, uint8_t key, uint8_t asc, uint8_t ascq)
{
    outcome.taskStatus = StatusCheckCondition;
    std::memset(outcome.sense, 0, sizeof outcome.sense);
    outcome.sense[0] = 0x70;
    outcome.sense[2] = key;
    outcome.sense[7] = 10;
    outcome.sense[12] = asc;
    outcome.sense[13] = ascq;
    outcome.senseLength = 18;
}

// Sense key 5 is ILLEGAL REQUEST; the default additional code 0x24 means an invalid field in the
// command block.
void IllegalRequest(ScsiOutcome& outcome, uint8_t asc = 0x24)
{
    Sense(outcome, 0x05, asc, 0x00);
}

} // namespace

SimulatedDrive::SimulatedDrive(std::string id, DriveState state)
    : _id(std::move(id)), _state(std::move(state))
{
}

namespace {

// Drives whose fault list is not empty, so that an open of a drive without faults (every open
// but a test's) need not look for the drive at all.
std::atomic<int> faultedDrives{0};

} // namespace

bool SimulatedDrive::AnyFaulted()
{
    return faultedDrives.load() > 0;
}

// Touches the shared counter only when the flag changes, so a drive counts once however many
// faults it has. Two injections add 1 in total, and clearing both takes that 1 away again.
void SimulatedDrive::setFaultedLocked(bool faulted)
{
    if (_faulted == faulted)
        return;
    _faulted = faulted;
    faultedDrives += faulted ? 1 : -1;
}

SimulatedDrive::~SimulatedDrive()
{
    std::lock_guard<std::mutex> guard(_lock);
    // A drive destroyed with faults left must leave the shared count, or AnyFaulted would stay
    // true for the rest of the process.
    setFaultedLocked(false);
    _destroying = true;
    _stopping.notify_all();
}

DriveState SimulatedDrive::state() const
{
    std::lock_guard<std::mutex> guard(_lock);
    return _state;
}

// Replaces the DriveState alone. Faults, the stored reply, the request count and a half-received
// bridge message stay as they are.
void SimulatedDrive::setState(const DriveState& state)
{
    std::lock_guard<std::mutex> guard(_lock);
    _state = state;
}

unsigned SimulatedDrive::requestCount() const
{
    std::lock_guard<std::mutex> guard(_lock);
    return _requests;
}

// The filter runs inside storeRequest with _lock held, so it must not call methods of this drive
// that take the lock.
void SimulatedDrive::setReplyFilter(ReplyFilter filter)
{
    std::lock_guard<std::mutex> guard(_lock);
    _filter = std::move(filter);
}

void SimulatedDrive::pressButton(bool longPress)
{
    std::lock_guard<std::mutex> guard(_lock);
    if (_state.buttons.empty())
        return;
    // A long press marks the last button entry and a short one the first; with a single button
    // both mark the same entry.
    uint8_t& entry = longPress ? _state.buttons.back() : _state.buttons.front();
    // Bit 7 is kept and the rest becomes 1, so 0x80 turns into 0x81. Pressing again before the
    // status is read changes nothing, as presses are not added up.
    entry = static_cast<uint8_t>((entry & 0x80) | 1);
}

void SimulatedDrive::setAlert(const std::string& kind, bool active)
{
    std::lock_guard<std::mutex> guard(_lock);
    if (kind == "temperature")
        _state.temperatureAlert = active;
    else if (kind == "fan")
        _state.fanAlert = active;
    else if (kind == "raid")
        _state.raidAlert = active;
    else if (kind == "buzzer")
        _state.buzzerActive = active && _state.buzzerEnabled;
    // The level follows the three alert flags and not the buzzer. A level above 1 already in the
    // state is kept while an alert is active, and drops to 0 with the last one.
    const bool any = _state.temperatureAlert || _state.fanAlert || _state.raidAlert;
    if (any && _state.alertLevel == 0)
        _state.alertLevel = 1;
    if (!any)
        _state.alertLevel = 0;
    // Raising an alert starts the buzzer, but ending one does not stop it. That takes an
    // acknowledge, disabling the buzzer, or setAlert with "buzzer" and false.
    if (active && kind != "buzzer" && _state.buzzerSupported && _state.buzzerEnabled)
        _state.buzzerActive = true;
}

// Holds one fault per kind: a second injection of the same kind replaces the first, with its
// count, delay and value.
void SimulatedDrive::injectFault(const Fault& fault)
{
    std::lock_guard<std::mutex> guard(_lock);
    _faults.erase(
        std::remove_if(_faults.begin(), _faults.end(), [&](const Fault& f) { return f.kind == fault.kind; }),
        _faults.end());
    _faults.push_back(fault);
    setFaultedLocked(true);
}

void SimulatedDrive::clearFault(FaultKind kind)
{
    std::lock_guard<std::mutex> guard(_lock);
    _faults.erase(
        std::remove_if(_faults.begin(), _faults.end(), [&](const Fault& f) { return f.kind == kind; }),
        _faults.end());
    setFaultedLocked(!_faults.empty());
}

void SimulatedDrive::clearFaults()
{
    std::lock_guard<std::mutex> guard(_lock);
    _faults.clear();
    setFaultedLocked(false);
}

// Looks without taking: unlike takeFault, this does not use up the fault's count, so opens are
// refused until the fault is cleared.
bool SimulatedDrive::refusesOpen() const
{
    if (!_faulted)
        return false;
    std::lock_guard<std::mutex> guard(_lock);
    return std::any_of(_faults.begin(), _faults.end(),
                       [](const Fault& f) { return f.kind == FaultKind::OpenRefused; });
}

// For callers that do not hold _lock. Code that already holds it must use takeFaultLocked, or it
// would deadlock.
bool SimulatedDrive::takeFault(FaultKind kind, Fault& fault)
{
    // A drive without faults, the usual case, answers without looking at the list.
    if (!_faulted)
        return false;
    std::lock_guard<std::mutex> guard(_lock);
    return takeFaultLocked(kind, fault);
}

// Copies the fault out and uses up one of its turns. A count of 3 serves three calls and the fault
// is then removed; a count of 0 matches neither branch, so the fault lasts until cleared. When
// nothing matches, the caller's fault keeps its old contents.
bool SimulatedDrive::takeFaultLocked(FaultKind kind, Fault& fault)
{
    for (auto at = _faults.begin(); at != _faults.end(); ++at) {
        if (at->kind != kind)
            continue;
        fault = *at;
        if (at->count == 1) {
            _faults.erase(at);
            setFaultedLocked(!_faults.empty());
        } else if (at->count > 1)
            --at->count;
        return true;
    }
    return false;
}

// Waiting releases _lock, so other threads can use the drive meanwhile; the caller must not hold
// it. Returns true after the full time and false if the drive's destruction cut the wait short.
bool SimulatedDrive::pause(uint32_t milliseconds)
{
    std::unique_lock<std::mutex> guard(_lock);
    return !_stopping.wait_for(guard, std::chrono::milliseconds(milliseconds),
                               [this] { return _destroying; });
}

// ---------------------------------------------------------------------------------------------
// The vendor command set

void SimulatedDrive::answer(const uint8_t request[512], uint8_t reply[512])
{
    // Answers directly into the caller's buffer: the stored reply, the filter and the reply faults
    // of storeRequest are not involved.
    std::lock_guard<std::mutex> guard(_lock);
    answerLocked(request, reply);
}

// Request and reply share one layout: signature in bytes 0 to 7, 'W' or 'R' in 8, a byte echoed
// back in 9, command in 10, status in 11 (reply only), subcommand in 12, payload length in 13 and
// 14 with the high byte first, and payload from 15.
void SimulatedDrive::answerLocked(const uint8_t* request, uint8_t* reply)
{
    // Cleared before the request is read, so the two must be separate buffers. The cases below
    // also rely on the zeros for payload bytes they do not set.
    std::memset(reply, 0, kSector);
    // Anything but a request sector leaves nothing to answer: the reply reads as zeros.
    if (!_state.speaksVendor || std::memcmp(request, kSignature, 8) != 0 || request[8] != 'W')
        return;
    // Counts well-formed requests, including those refused further down.
    ++_requests;
    std::memcpy(reply, kSignature, 8);
    reply[8] = 'R';
    reply[9] = request[9];
    reply[10] = request[10];
    reply[12] = request[12];
    const uint8_t command = request[10];
    const uint8_t subcommand = request[12];
    const size_t requestLength = (size_t(request[13]) << 8) | request[14];
    const uint8_t* in = request + 15;
    uint8_t* out = reply + 15;
    DriveState& s = _state;
    size_t length = 0;
    uint8_t status = StatusGood;
    // Sets the refusal status itself, so a case whose capability is missing only has to break.
    auto needs = [&](uint32_t capability) {
        if (s.capabilities & capability)
            return true;
        status = VendorUnsupported;
        return false;
    };

    // Command and subcommand form one key: command 0x40 with subcommand 0x01 selects 0x4001.
    switch ((command << 8) | subcommand) {
    case 0x1000: // GET_CAPABILITIES
        // Low byte first, unlike the identity numbers and the length field: capabilities of 0x0102
        // are sent as 02 01 00 00.
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<uint8_t>(s.capabilities >> (8 * i));
        length = 4;
        break;
    case 0x4000: // IDENTITY_GET_METADATA
        if (!needs(CapabilityIdentify))
            break;
        // The low 24 bits of each number, high byte first: 0x123456 is sent as 12 34 56.
        for (int i = 0; i < 3; ++i) {
            out[i] = static_cast<uint8_t>(s.identityNumber1 >> (16 - 8 * i));
            out[3 + i] = static_cast<uint8_t>(s.identityNumber2 >> (16 - 8 * i));
        }
        PutText(out + 6, 8, s.serial);
        out[14] = static_cast<uint8_t>((s.identityFlag ? 0x80 : 0) | (s.identityValue & 0x07));
        PutText(out + 15, 16, s.deviceName);
        // Two 3-byte numbers, 8 serial bytes, 1 flag byte and 16 name bytes: 6 + 8 + 1 + 16 = 31.
        length = 31;
        break;
    case 0x4001: // IDENTITY_SET_DEVICE_NAME
        if (!needs(CapabilityIdentify))
            break;
        // One marker byte and a name field of 16 make 17, so a short name has to be sent padded to
        // full size.
        if (requestLength != 17 || in[0] != 0x80) {
            status = VendorBadParameter;
            break;
        }
        // The name ends at the first zero byte or after 16 bytes, because a full-length name
        // carries no terminator.
        s.deviceName.assign(reinterpret_cast<const char*>(in + 1),
                            strnlen(reinterpret_cast<const char*>(in + 1), 16));
        break;
    case 0x8000: // ALERT_GET_CAPABILITIES
        if (!needs(CapabilityAlert))
            break;
        out[0] = static_cast<uint8_t>((s.buzzerSupported ? 0x80 : 0) | (s.acknowledgeSupported ? 0x40 : 0));
        out[1] = static_cast<uint8_t>((s.temperatureAlertSupported ? 0x80 : 0) |
                                      (s.fanAlertSupported ? 0x40 : 0) | (s.raidAlertSupported ? 0x20 : 0));
        length = 2;
        break;
    case 0x8001: // ALERT_ENABLE_BUZZER
        if (!needs(CapabilityAlert))
            break;
        s.buzzerEnabled = in[0] != 0;
        if (!s.buzzerEnabled)
            s.buzzerActive = false;
        break;
    case 0x8002: // ALERT_GET_STATUS
        if (!needs(CapabilityAlert))
            break;
        // Bytes 1 and 2 of the payload stay zero but are counted in the length of 4.
        out[0] = static_cast<uint8_t>((s.alertLevel & 0x03) | (s.buzzerActive ? 0x80 : 0));
        out[3] = static_cast<uint8_t>((s.temperatureAlert ? 0x80 : 0) | (s.fanAlert ? 0x40 : 0) |
                                      (s.raidAlert ? 0x20 : 0));
        length = 4;
        break;
    case 0x8003: // ALERT_ACKNOWLEDGE
        if (!needs(CapabilityAlert))
            break;
        // Silences the buzzer only; the alert flags and the level remain until the alert itself
        // ends.
        s.buzzerActive = false;
        break;
    case 0x6000: // GET_ECO_STATUS
        if (!needs(CapabilityEco))
            break;
        out[0] = s.ecoFlags;
        out[1] = s.standbyCode;
        out[2] = s.apm;
        length = 3;
        break;
    case 0x6100: // SET_ECO_STATUS: bit 6 asks for standby now, bit 0 is kept, a standby code turns the timer
                 // on
        if (!needs(CapabilityEco))
            break;
        // Standby is counted and not acted out, so a test can see that it was asked for. The
        // request bit is not stored in the flags.
        if (in[0] & 0x40)
            ++s.standbyRequests;
        // Bits 2 to 7 of the old flags survive. With flags 0x80, a first byte of 0x41 and a
        // standby code of 5, the result is 0x80 | 0x01 | 0x02 = 0x83.
        s.ecoFlags = static_cast<uint8_t>((s.ecoFlags & ~0x03) | (in[0] & 0x01) | (in[1] != 0 ? 0x02 : 0));
        s.standbyCode = in[1];
        s.apm = in[2];
        break;
    case 0x2000: { // GET_BUTTON_STATUS: a press is reported once; the count is one byte
        if (!needs(CapabilityButton))
            break;
        const size_t count = std::min<size_t>(s.buttons.size(), 255);
        out[0] = static_cast<uint8_t>(count);
        for (size_t i = 0; i < count; ++i) {
            out[1 + i] = s.buttons[i];
            // Clears the press just reported but keeps bit 7, so the next request sees the button
            // at rest. Entries beyond the first 255 are neither reported nor cleared.
            s.buttons[i] &= 0x80;
        }
        length = 1 + count;
        break;
    }
    case 0x9000: // GET_LED_STATUS
        if (!needs(CapabilityLED))
            break;
        out[0] = 1;
        out[2] = static_cast<uint8_t>((s.redLed ? 0x02 : 0) | (s.blueLed ? 0x01 : 0));
        length = 3;
        break;
    case 0x9001: // SET_LED_STATUS
        if (!needs(CapabilityLED))
            break;
        if (in[0] != 1) {
            status = VendorBadParameter;
            break;
        }
        // A request changes the blue LED alone; the red one is reported but not touched here.
        s.blueLed = in[1] != 0;
        break;
    case 0x5000: // GET_RAID_STATUS, global (0) or one volume (1, volume number)
        if (!needs(CapabilityRAID))
            break;
        if (in[0] == 0) {
            out[2] = s.raidPresent ? 0x80 : 0;
            out[3] = s.raidValue1;
            out[4] = s.raidSlots;
            out[5] = s.raidValue3;
            for (size_t i = 0; i < s.raidDiskBits.size() && i < 32; ++i)
                out[6 + i] = s.raidDiskBits[i];
            // Always 6 + 32 bytes, whatever the number of disks; unused disk bytes read as zero.
            length = 38;
        } else if (in[0] == 1 && in[1] < s.raidVolumes.size()) {
            const RaidVolume& volume = s.raidVolumes[in[1]];
            out[2] = volume.type;
            out[3] = volume.status;
            PutText(out + 4, 16, volume.name);
            const size_t members = std::min<size_t>(volume.members.size(), 128);
            out[40] = static_cast<uint8_t>(members);
            // Two members share a byte, the first in the high half: members 1, 2, 3 give 0x12 0x30
            // and a length of 41 + 2 = 43. The OR needs the cleared reply to start from.
            for (size_t m = 0; m < members; ++m)
                out[41 + m / 2] |= static_cast<uint8_t>((volume.members[m] & 0x0F) << (m % 2 == 0 ? 4 : 0));
            length = 41 + (members + 1) / 2;
        } else {
            status = VendorBadParameter;
        }
        break;
    case 0xA000: // GET_NB_HDD_SLOTS_SMART
        // The slot commands from here on ask for no capability, so they work on any drive that
        // speaks the vendor protocol.
        out[0] = s.smartSlots;
        length = 1;
        break;
    case 0xA0D0: // SEND_CMD_SMART
        // Only the slot number is checked; a valid slot gets a good status with an empty payload.
        if (in[0] >= s.smartSlots)
            status = VendorBadParameter;
        break;
    case 0xA100: // GET_NB_HDD_SLOTS_IDENTIFY
        out[0] = s.identifySlots;
        length = 1;
        break;
    case 0xA101: // SEND_CMD_IDENTIFY: the first half of the slot disk's IDENTIFY data
        if (in[0] >= s.identifySlots) {
            status = VendorBadParameter;
            break;
        }
        {
            // Built in a separate block because 512 bytes do not fit in the 497 that remain after
            // the header. Each slot gets the same data, that of the drive itself.
            uint8_t block[512];
            identifyLocked(block);
            std::memcpy(out, block, 256);
        }
        length = 256;
        break;
    default:
        status = VendorUnknownCommand;
        break;
    }
    // A refused command carries no payload, so its length is forced to zero here for all cases at
    // once.
    if (status != StatusGood)
        length = 0;
    reply[11] = status;
    reply[13] = static_cast<uint8_t>(length >> 8);
    reply[14] = static_cast<uint8_t>(length);
}

void SimulatedDrive::storeRequest(const uint8_t* request)
{
    Fault fault;
    // These faults are taken before _lock, since takeFault locks it too.
    const bool wrongSequence = takeFault(FaultKind::WrongSequence, fault);
    const bool badStatus = takeFault(FaultKind::BadStatus, fault);
    // Saved now because the next takeFault may overwrite fault with one of another kind.
    const uint32_t statusValue = fault.value;
    const bool wrongLength = takeFault(FaultKind::WrongLength, fault);
    std::lock_guard<std::mutex> guard(_lock);
    answerLocked(request, _reply);
    // The filter comes before the faults, so they alter what it left. If it destroys the
    // signature, the check below leaves the reply as it is.
    if (_filter)
        _filter(request, _reply);
    if (std::memcmp(_reply, kSignature, 8) != 0)
        return;
    if (wrongSequence)
        ++_reply[9];
    // A fault value of 0 becomes 1, because 0 would read as success.
    if (badStatus)
        _reply[11] = static_cast<uint8_t>(statusValue == 0 ? 1 : statusValue);
    if (wrongLength) {
        // One more than the true length, with the carry: 255 (00 FF) becomes 256 (01 00). The
        // payload itself is not changed.
        const unsigned length = ((unsigned(_reply[13]) << 8) | _reply[14]) + 1;
        _reply[13] = static_cast<uint8_t>(length >> 8);
        _reply[14] = static_cast<uint8_t>(length);
    }
}

void SimulatedDrive::fetchReply(uint8_t* reply)
{
    std::lock_guard<std::mutex> guard(_lock);
    // The reply is copied and kept, so reading again gives the same sector until another request
    // is stored.
    std::memcpy(reply, _reply, kSector);
}

void SimulatedDrive::identifyLocked(uint8_t block[512]) const
{
    // The text offsets are in bytes: 20, 46 and 54 are words 10, 23 and 27 of the IDENTIFY data.
    std::memset(block, 0, kSector);
    PutWord(block, 0, 0x0040);
    PutATAText(block + 20, 20, _state.diskSerial);
    PutATAText(block + 46, 8, _state.firmware);
    PutATAText(block + 54, 40, _state.model);
    PutWord(block, 49, 0x0200); // LBA supported
    // Words 60 and 61 hold a 28-bit count, so larger drives are capped here and give their full
    // size in words 100 to 103.
    const uint64_t lba28 = std::min<uint64_t>(_state.blocks, 0x0FFFFFFF);
    PutWord(block, 60, static_cast<uint16_t>(lba28));
    PutWord(block, 61, static_cast<uint16_t>(lba28 >> 16));
    PutWord(block, 82, 0x0001); // SMART supported
    PutWord(block, 83, 0x0400); // 48-bit addresses
    PutWord(block, 85, 0x0001); // SMART enabled
    for (int w = 0; w < 4; ++w)
        PutWord(block, 100 + w, static_cast<uint16_t>(_state.blocks >> (16 * w)));
    // 0xA5 marks the checksum in the last byte as valid. That byte makes all 512 add up to 0
    // modulo 256: a sum of 0x30 so far gives 0xD0. It must be computed after all other words are
    // set.
    block[510] = 0xA5;
    uint8_t sum = 0;
    for (size_t i = 0; i < 511; ++i)
        sum = static_cast<uint8_t>(sum + block[i]);
    block[511] = static_cast<uint8_t>(-sum);
}

// ---------------------------------------------------------------------------------------------
// SCSI

ScsiOutcome SimulatedDrive::execute(const uint8_t* cdb, std::size_t cdbLength, DataDirection direction,
                                    uint8_t* data, std::size_t length, uint32_t timeoutMs)
{
    ScsiOutcome outcome;
    Fault fault;
    if (takeFault(FaultKind::NoAnswer, fault)) {
        // A delay of 0 waits out the caller's whole timeout; any other delay is capped by it.
        const uint32_t wait = fault.delayMs == 0 ? timeoutMs : std::min(fault.delayMs, timeoutMs);
        pause(wait);
        outcome.timedOut = true;
        return outcome;
    }
    if (takeFault(FaultKind::Slow, fault)) {
        // A delay that reaches the timeout becomes a timeout: 500 ms against a limit of 300 waits
        // 300 and the command is not carried out. A shorter delay only holds the command up.
        if (fault.delayMs >= timeoutMs) {
            pause(timeoutMs);
            outcome.timedOut = true;
            return outcome;
        }
        pause(fault.delayMs);
    }
    // From here the command counts as having reached the drive, even when it ends in a check
    // condition.
    outcome.delivered = true;
    if (takeFault(FaultKind::CheckCondition, fault)) {
        // The fault's value is the sense key; 0 selects 0x04, HARDWARE ERROR.
        Sense(outcome, static_cast<uint8_t>(fault.value == 0 ? 0x04 : fault.value), 0x44, 0x00);
        return outcome;
    }
    // Must come before bridgeCommand and the switch, which both read cdb[0].
    if (cdb == nullptr || cdbLength == 0 || (length > 0 && data == nullptr)) {
        IllegalRequest(outcome);
        return outcome;
    }

    if (bridgeCommand(cdb, cdbLength, direction, data, length, outcome))
        return outcome;

    switch (cdb[0]) {
    case 0x00: // TEST UNIT READY
        if (direction != DataDirection::None)
            IllegalRequest(outcome);
        return outcome;
    case 0xA1: { // ATA PASS-THROUGH(12)
        if (cdbLength < 12) {
            IllegalRequest(outcome);
            return outcome;
        }
        // The protocol sits in bits 1 to 4: 0x08 gives 4 (PIO data-in) and 0x0A gives 5 (PIO
        // data-out).
        const uint8_t protocol = (cdb[1] >> 1) & 0x0F;
        const bool fromDevice = (cdb[2] & 0x08) != 0;
        // The length in blocks (not bytes), given by the sector count field.
        const bool lengthInBlocks = (cdb[2] & 0x07) == 0x06;
        const uint8_t features = cdb[3];
        const uint8_t count = cdb[4];
        const uint8_t lbaLow = cdb[5], lbaMid = cdb[6], lbaHigh = cdb[7];
        const uint8_t device = cdb[8];
        const uint8_t command = cdb[9];
        const size_t bytes = size_t(count) * kSector;
        // Protocol, direction bit and the actual transfer direction must all agree, or the command
        // is refused below.
        const bool dataIn = protocol == 4 && fromDevice && direction == DataDirection::FromDevice;
        const bool dataOut = protocol == 5 && !fromDevice && direction == DataDirection::ToDevice;
        // Passing this means the buffer holds at least one full sector, which storeRequest,
        // fetchReply and identifyLocked count on.
        if (count == 0 || length < bytes || !(dataIn || dataOut) || !lengthInBlocks) {
            IllegalRequest(outcome);
            return outcome;
        }
        uint8_t smartDevice = 0;
        {
            // Copied in a scope of its own so that the lock is free again before storeRequest and
            // fetchReply take it.
            std::lock_guard<std::mutex> guard(_lock);
            smartDevice = _state.smartDevice;
        }
        if (command == 0xB0 && device != smartDevice) {
            Sense(outcome, 0x0B, 0x00, 0x00); // the drive aborts a log command for another device
            return outcome;
        }
        // SMART (0xB0) with its fixed key 0x4F and 0xC2; feature 0xD6 writes a log and 0xD5 reads
        // one. Log address 0 carries the vendor exchange.
        if (command == 0xB0 && lbaMid == 0x4F && lbaHigh == 0xC2 && features == 0xD6 && dataOut &&
            lbaLow == 0) {
            storeRequest(data);
            outcome.transferred = bytes;
        } else if (command == 0xB0 && lbaMid == 0x4F && lbaHigh == 0xC2 && features == 0xD5 && dataIn &&
                   lbaLow == 0) {
            // The reply fills one sector; the rest of a longer read stays zero.
            std::memset(data, 0, bytes);
            fetchReply(data);
            outcome.transferred = bytes;
        } else if (command == 0xEC && dataIn) {
            std::memset(data, 0, bytes);
            std::lock_guard<std::mutex> guard(_lock);
            identifyLocked(data);
            outcome.transferred = bytes;
        } else {
            Sense(outcome, 0x0B, 0x00, 0x00); // the ATA command was aborted
        }
        return outcome;
    }
    case 0x28:   // READ(10)
    case 0x88: { // READ(16)
        const bool sixteen = cdb[0] == 0x88;
        if (cdbLength < (sixteen ? 16u : 10u) || direction != DataDirection::FromDevice) {
            IllegalRequest(outcome);
            return outcome;
        }
        // READ(10) has a 4-byte address at byte 2 and a 2-byte count at byte 7; READ(16) has 8
        // bytes at 2 and 4 bytes at 10.
        const uint64_t lba = sixteen ? BigEndian(cdb + 2, 8) : BigEndian(cdb + 2, 4);
        const uint64_t blocks = sixteen ? BigEndian(cdb + 10, 4) : BigEndian(cdb + 7, 2);
        const uint64_t capacity = state().blocks;
        // The second test catches wrap-around: the highest 64-bit address plus 1 block gives 0,
        // which would pass the first.
        if (lba + blocks > capacity || lba + blocks < lba) {
            IllegalRequest(outcome, 0x21); // address out of range
            return outcome;
        }
        if (blocks * kSector > length) {
            IllegalRequest(outcome);
            return outcome;
        }
        outcome.transferred = blocks * kSector;
        // Single-block reads may be part of a message to the bridge chip. A true result means the
        // block already holds the chip's acknowledgement, so it must not be filled again;
        // otherwise the read goes on as usual.
        if (blocks == 1 && watchRead(lba, data))
            return outcome;
        // Each block starts with its own address, so a reader can tell which block it got.
        std::memset(data, 0, blocks * kSector);
        for (uint64_t b = 0; b < blocks; ++b) {
            // High byte first: block 258 starts with six zero bytes, then 01 02.
            for (int i = 0; i < 8; ++i)
                data[b * kSector + i] = static_cast<uint8_t>((lba + b) >> (56 - 8 * i));
        }
        outcome.transferred = blocks * kSector;
        return outcome;
    }
    default:
        IllegalRequest(outcome, 0x20); // invalid operation code
        return outcome;
    }
}

// ---------------------------------------------------------------------------------------------
// Bridge chips

namespace {

// These chips take the vendor opcodes of bridgeCommand. Asmedia1092 is left out because it is
// driven through read addresses in watchRead.
bool Asmedia105x(BridgeChip chip)
{
    return chip == BridgeChip::Asmedia1051 || chip == BridgeChip::Asmedia1051E ||
           chip == BridgeChip::Asmedia1053 || chip == BridgeChip::Asmedia1153;
}

// The value the next-to-last byte of a firmware image must have for this chip. Called after the
// Asmedia105x check, so the default serves the 1051 and 1051E.
uint8_t ImageSignature(BridgeChip chip)
{
    switch (chip) {
    case BridgeChip::Asmedia1153:
        return 60;
    case BridgeChip::Asmedia1053:
        return 75;
    default:
        return 90;
    }
}

uint32_t Crc32(const uint8_t* bytes, size_t length)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        // The subtraction turns the low bit into a mask of all ones or all zeros, so the
        // polynomial is applied only when a 1 is shifted out.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Reading this block adds nothing to a message but becomes the last address seen, which lets the
// same address count twice.
const uint64_t kSeparatorBlock = 0x5FFF;
const uint64_t kAcknowledgementBlock = 17;

} // namespace

bool SimulatedDrive::bridgeCommand(const uint8_t* cdb, std::size_t cdbLength, DataDirection direction,
                                   uint8_t* data, std::size_t length, ScsiOutcome& outcome)
{
    // True means the outcome is settled, errors included; false leaves the command to execute,
    // whose switch refuses these opcodes as unknown.
    const uint8_t opcode = cdb[0];
    if (opcode != 0xE0 && opcode != 0xE1 && opcode != 0xE3 && opcode != 0xE4 && opcode != 0xE8)
        return false;
    std::lock_guard<std::mutex> guard(_lock);
    DriveState& s = _state;
    if (!Asmedia105x(s.bridge))
        return false;
    const bool in = direction == DataDirection::FromDevice;
    const bool out = direction == DataDirection::ToDevice;
    // Fixes both sizes, padding with zeros or cutting, so the copies below stay within the vectors
    // whatever state was set. The change stays in the stored state.
    s.bridgeConfiguration.resize(128);
    s.bridgeVersion.resize(6);
    auto give = [&](const uint8_t* bytes, size_t count) {
        if (!in || length < count) {
            IllegalRequest(outcome);
            return;
        }
        std::memcpy(data, bytes, count);
        outcome.transferred = count;
    };
    const size_t count = cdbLength > 4 ? cdb[4] : 0;
    if (cdbLength != 16) {
        IllegalRequest(outcome);
    } else if (opcode == 0xE4 && cdb[1] == 0x06 && cdb[3] == 0x07 && cdb[4] == 0xF0) {
        give(s.bridgeVersion.data(), 6);
    } else if (opcode == 0xE0 && count <= 128) {
        give(s.bridgeConfiguration.data(), count);
    } else if ((opcode == 0xE1 || opcode == 0xE3) && out && s.bridgeWriteProtected) {
        // Tested before the size checks of both writes, so a protected chip reports protection
        // even for a malformed write.
        Sense(outcome, 0x07, 0x27, 0x00); // data protect: write protected
    } else if (opcode == 0xE1 && count <= 128 && out && length >= count) {
        // Replaces the first count bytes; the rest of the 128 keep their values.
        std::memcpy(s.bridgeConfiguration.data(), data, count);
        ++s.bridgeConfigurationWrites;
        outcome.transferred = count;
    } else if (opcode == 0xE3 && out && length >= 4) {
        // The image: length (16 bits, little-endian), the firmware, the signature, the checksum.
        const size_t firmware = length - 4;
        // The sum covers the firmware alone, not the length, signature or checksum. An image of
        // 104 bytes has 100 of firmware at 2 to 101, the signature at 102 and the checksum at 103.
        uint8_t sum = 0;
        for (size_t i = 0; i < firmware; ++i)
            sum = static_cast<uint8_t>(sum + data[2 + i]);
        // Only the low 16 bits can be compared, as the header has room for no more.
        const bool lengthMatches = (data[0] | (data[1] << 8)) == static_cast<int>(firmware & 0xFFFF);
        if (!lengthMatches || data[length - 2] != ImageSignature(s.bridge) || data[length - 1] != sum) {
            Sense(outcome, 0x04, 0x0C, 0x00); // write error: the chip refuses the image
        } else {
            // The image is stored as written; the version the chip reports does not change with
            // it.
            s.bridgeFirmware.assign(data + 2, data + 2 + firmware);
            outcome.transferred = length;
        }
    } else if (opcode == 0xE8) {
        ++s.bridgeResets;
        give(s.bridgeConfiguration.data(), 6);
    } else {
        IllegalRequest(outcome);
    }
    return true;
}

// Treats the addresses of reads as a message to the chip. Returns true only when block was filled
// with the waiting acknowledgement; in all other cases the caller supplies ordinary data.
bool SimulatedDrive::watchRead(uint64_t lba, uint8_t* block)
{
    std::lock_guard<std::mutex> guard(_lock);
    if (_state.bridge != BridgeChip::Asmedia1092)
        return false;
    // The chip sees addresses, not reads: a read of the block it saw last adds nothing to a
    // message, which is why senders put the separator between two equal addresses.
    const bool repeated = lba == _lastWatched;
    _lastWatched = lba;
    // The acknowledgement is not used up by reading it. With none waiting, this block's address is
    // handled like any other.
    if (lba == kAcknowledgementBlock && !_acknowledgement.empty()) {
        std::memcpy(block, _acknowledgement.data(), kSector);
        Fault fault;
        // Spoils the copy handed out, so the stored acknowledgement keeps its proper closing tag.
        if (takeFaultLocked(FaultKind::WrongTag, fault))
            std::memcpy(block + kSector - 16, "_PORTMULTIPLEX__", 16);
        return true;
    }
    // Leaves before the clearing below, so separators and repeats do not discard a waiting
    // acknowledgement. Any other new address does.
    if (lba == kSeparatorBlock || repeated)
        return false;
    // The chip keeps the latest addresses and looks for a whole message ending at each one: 4
    // signature words, 4 + 4 header bytes, the 128 payload bytes of the long form, 4 CRC bytes.
    _acknowledgement.clear();
    _packet.push_back(lba);
    // 144 is the long form: 4 + 4 + 4 + 128 + 4 addresses. The short form, without payload, has
    // 16.
    if (_packet.size() > 144)
        _packet.erase(_packet.begin());
    // The upper bits of an address name its part of the message and the low byte carries the data:
    // 0x2EF belongs to base 0x200 and carries 0xEF.
    auto range = [&](size_t from, size_t count, uint64_t base) {
        for (size_t i = from; i < from + count; ++i) {
            if ((_packet[i] & ~0xFFull) != base)
                return false;
        }
        return true;
    };
    auto message = [&](size_t size) {
        if (_packet.size() < size)
            return false;
        const size_t first = _packet.size() - size;
        for (size_t i = first; i < first + 4; ++i) {
            if (_packet[i] > 0xFFFF)
                return false;
        }
        return range(first + 4, 4, 0x100) && range(first + 8, 4, 0x200) &&
               range(first + 12, size - 16, 0x300) && range(_packet.size() - 4, 4, 0x400);
    };
    size_t size = 0;
    // A long message cannot pass for a short one: where the short form needs 0x1xx addresses, the
    // long form has 0x3xx payload.
    if (message(16))
        size = 16;
    else if (message(144))
        size = 144;
    if (size == 0)
        return false;
    // Drops what came before the message, so that index 0 is its first signature word.
    _packet.erase(_packet.begin(), _packet.end() - static_cast<long>(size));

    uint8_t header[16];
    // Signature words go in low byte first, so 0x1234 becomes 34 12; the eight header bytes after
    // them are the low bytes of their addresses.
    for (int i = 0; i < 4; ++i) {
        header[2 * i] = static_cast<uint8_t>(_packet[i]);
        header[2 * i + 1] = static_cast<uint8_t>(_packet[i] >> 8);
    }
    for (int i = 0; i < 8; ++i)
        header[8 + i] = static_cast<uint8_t>(_packet[4 + i]);
    // The checksum arrives high byte first.
    uint32_t sent = 0;
    for (size_t i = _packet.size() - 4; i < _packet.size(); ++i)
        sent = (sent << 8) | static_cast<uint8_t>(_packet[i]);
    // The one command the chip knows. The high bytes of the signature words are not compared here,
    // though the checksum covers them.
    const bool version = header[0] == 0x43 && header[2] == 0x71 && header[4] == 0xA7 && header[6] == 0xDF &&
                         header[8] == 0x00 && header[9] == 0x04 && header[10] == 0xEF && header[11] == 0xFF &&
                         header[12] == 0x11 && header[13] == 0xCF && header[14] == 0xDF && header[15] == 0xEF;
    _packet.clear();
    if (sent != Crc32(header, sizeof header))
        return false; // a garbled message gets no acknowledgement
    // Prepared for a later read of the acknowledgement block; the read that completed the message
    // still gets ordinary data.
    _acknowledgement.assign(kSector, 0);
    std::memcpy(_acknowledgement.data(), "__ASMEDIA2109A__", 16);
    std::memcpy(_acknowledgement.data() + 496, "_PORTMULTIPLIER_", 16);
    _acknowledgement[48] = version ? 0x20 : 0xC0; // 0xC0: a command the chip does not know
    Fault fault;
    if (takeFaultLocked(FaultKind::BadStatus, fault))
        _acknowledgement[48] = static_cast<uint8_t>(fault.value == 0 ? 1 : fault.value);
    if (version) {
        // Padded in a copy, so the 8-byte copy stays in bounds even if the stored version is
        // shorter.
        std::vector<uint8_t> bytes = _state.bridgeVersion;
        bytes.resize(8);
        std::memcpy(_acknowledgement.data() + 88, bytes.data(), 8);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// ATA SMART

int SimulatedDrive::smartFault()
{
    Fault fault;
    if (takeFault(FaultKind::NoAnswer, fault)) {
        // These calls have no timeout of their own, so the fault's delay is the whole wait; a
        // delay of 0 reports the timeout at once.
        pause(fault.delayMs);
        return kIOReturnTimeout;
    }
    if (takeFault(FaultKind::Slow, fault))
        pause(fault.delayMs);
    if (takeFault(FaultKind::CheckCondition, fault))
        return kIOReturnIOError;
    return kIOReturnSuccess;
}

int SimulatedDrive::smartWriteLog(uint32_t address, const void* buffer, uint32_t size)
{
    // Works because kIOReturnSuccess is 0. Faults come before the argument check, so a call with
    // bad arguments uses one up as well.
    if (const int refused = smartFault())
        return refused;
    if (address != 0 || buffer == nullptr || size < kSector)
        return kIOReturnBadArgument;
    storeRequest(static_cast<const uint8_t*>(buffer));
    return kIOReturnSuccess;
}

int SimulatedDrive::smartReadLog(uint32_t address, void* buffer, uint32_t size)
{
    if (const int refused = smartFault())
        return refused;
    if (address != 0 || buffer == nullptr || size < kSector)
        return kIOReturnBadArgument;
    // Clears the whole buffer, as the reply covers just its first 512 bytes.
    std::memset(buffer, 0, size);
    fetchReply(static_cast<uint8_t*>(buffer));
    return kIOReturnSuccess;
}

int SimulatedDrive::identify(void* buffer, uint32_t size, uint32_t* actualSize)
{
    // Does not consult the injected faults, unlike the two log calls. A larger buffer is accepted,
    // but 512 bytes are written and reported.
    if (buffer == nullptr || size < kSector)
        return kIOReturnBadArgument;
    std::lock_guard<std::mutex> guard(_lock);
    identifyLocked(static_cast<uint8_t*>(buffer));
    if (actualSize != nullptr)
        *actualSize = kSector;
    return kIOReturnSuccess;
}

} // namespace KovixSim
