// The control requests: one line each, words separated by blanks, mirroring the C++ API.
#include <KovixSim/Simulation.h>
#include <KovixPlatform/Registry.h>

#include <cstdio>
#include <map>
#include <sstream>

namespace KovixSim {

namespace {

// Reads plain decimal or 0x hexadecimal digits, with no sign, blank or trailing text: "0x1F" gives
// 1 * 16 + 15 = 31. A bare "0x" is too short to count as hexadecimal and fails at the x. After a
// refusal value may hold the digits read so far, so callers must not use it.
bool Number(const std::string& text, unsigned long long& value)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // The length limits keep the sum below from overflowing 64 bits: 19 nines are less than 2^64,
    // and 16 hexadecimal digits fill it exactly. Leading zeros count towards the limit.
    if (digits.empty() || digits.size() > (hex ? 16u : 19u))
        return false;
    value = 0;
    for (const char c : digits) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            return false;
        value = value * (hex ? 16 : 10) + digit;
    }
    return true;
}

// Pads to two digits and grows for larger values: 5 gives 0x05, 0x1FF stays 0x1FF. The longest
// 32-bit result takes 11 bytes with its terminator.
std::string Hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// Joins the bytes with single blanks, {1, 0x80} as "0x01 0x80". An empty list gives "-", so that
// the key before it still has a value.
std::string Bytes(const std::vector<uint8_t>& bytes)
{
    std::string out;
    for (uint8_t b : bytes)
        out += (out.empty() ? "" : " ") + Hex(b);
    return out.empty() ? "-" : out;
}

// Built on the first call and not changed afterwards. The fault and clear requests share it, so a
// kind is spelled the same in both.
const std::map<std::string, FaultKind>& FaultNames()
{
    static const std::map<std::string, FaultKind> names = {{"no-answer", FaultKind::NoAnswer},
                                                           {"wrong-sequence", FaultKind::WrongSequence},
                                                           {"bad-status", FaultKind::BadStatus},
                                                           {"wrong-length", FaultKind::WrongLength},
                                                           {"check-condition", FaultKind::CheckCondition},
                                                           {"slow", FaultKind::Slow},
                                                           {"open-refused", FaultKind::OpenRefused},
                                                           {"wrong-tag", FaultKind::WrongTag}};
    return names;
}

// One "key value" line per item; RAID lines are numbered from 0 by volume and absent when there is
// none. The casts to unsigned matter: a uint8_t put into the stream directly would come out as a
// character.
std::string StateLines(const DriveState& s)
{
    std::ostringstream out;
    auto flag = [](bool value) { return value ? "1" : "0"; };
    out << "capabilities " << Hex(s.capabilities) << "\n"
        << "serial " << (s.serial.empty() ? "-" : s.serial) << "\n"
        << "name " << (s.deviceName.empty() ? "-" : s.deviceName) << "\n"
        << "led.blue " << flag(s.blueLed) << "\n"
        << "led.red " << flag(s.redLed) << "\n"
        << "alert.level " << unsigned(s.alertLevel) << "\n"
        << "alert.temperature " << flag(s.temperatureAlert) << "\n"
        << "alert.fan " << flag(s.fanAlert) << "\n"
        << "alert.raid " << flag(s.raidAlert) << "\n"
        << "alert.buzzer " << flag(s.buzzerActive) << "\n"
        << "buzzer.enabled " << flag(s.buzzerEnabled) << "\n"
        << "eco.flags " << Hex(s.ecoFlags) << "\n"
        << "eco.standby " << unsigned(s.standbyCode) << "\n"
        << "eco.apm " << Hex(s.apm) << "\n"
        << "standby.requests " << s.standbyRequests << "\n"
        << "buttons " << Bytes(s.buttons) << "\n";
    for (size_t v = 0; v < s.raidVolumes.size(); ++v) {
        out << "raid." << v << ".type " << Hex(s.raidVolumes[v].type) << "\n"
            << "raid." << v << ".status " << Hex(s.raidVolumes[v].status) << "\n"
            << "raid." << v << ".members " << Bytes(s.raidVolumes[v].members) << "\n";
    }
    return out.str();
}

} // namespace

// Each branch checks its verb together with the word count, so a request of the wrong shape falls
// through to the later ones. "ping x" therefore ends as no drive "x", and "attach" alone as an
// unknown request. Requests whose second word may be something other than a drive must stay above
// the drive lookup.
std::string Simulation::execute(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    // Runs of blanks count as one and there is no quoting, so a mount point with a blank in it
    // splits into two words and the count no longer fits.
    for (std::string word; in >> word;)
        words.push_back(word);
    std::string error;
    std::string data;
    // Data lines come first, then OK or ERROR with the message. In a call such as
    // reply(attach(..., &error)) the argument is evaluated before the body runs, so the message is
    // already filled in when it is read here.
    auto reply = [&](bool good) { return data + (good ? std::string("OK\n") : "ERROR " + error + "\n"); };
    auto refuse = [&](const std::string& message) {
        error = message;
        return reply(false);
    };
    // Must come before words[0] is used: a line of blanks has no words.
    if (words.empty())
        return refuse("empty request");
    const std::string& verb = words[0];
    const size_t n = words.size();

    if (verb == "ping" && n == 1)
        return reply(true);
    if (verb == "notifications" && n == 1) {
        data = KovixPlatform::NotificationsIdle() ? "idle\n" : "busy\n";
        return reply(true);
    }
    if (verb == "drives" && n == 1) {
        for (const auto& id : driveIDs())
            data += id + "\n";
        return reply(true);
    }
    if (verb == "attach" && n == 2)
        return reply(attach(words[1], &error));
    if (verb == "detach" && (n == 2 || (n == 3 && words[2] == "keep-mounts")))
        return reply(detach(words[1], n == 3, &error));
    if (verb == "mount" && n == 2)
        return reply(mount(words[1], &error));
    if (verb == "mount" && n == 6) {
        unsigned long long blocks, blockSize, freeBlocks;
        // The block size is checked against 32 bits because the cast below would cut it silently:
        // 0x100000200 would become 0x200.
        if (!Number(words[3], blocks) || !Number(words[4], blockSize) || !Number(words[5], freeBlocks) ||
            blockSize > 0xFFFFFFFF)
            return refuse("mount <device> <mount point> <blocks> <block size> <free blocks>");
        return reply(mount(words[1], words[2], blocks, static_cast<uint32_t>(blockSize), freeBlocks, &error));
    }
    if (verb == "unmount" && n == 2)
        return reply(unmount(words[1], &error));

    // Everything else names a drive.
    if (n < 2)
        return refuse("unknown request \"" + line + "\"");
    SimulatedDrive* target = drive(words[1]);
    if (target == nullptr)
        return refuse("no drive \"" + words[1] + "\"");

    if (verb == "state" && n == 2) {
        data = StateLines(target->state());
        return reply(true);
    }
    if (verb == "press" && n == 3 && (words[2] == "short" || words[2] == "long")) {
        target->pressButton(words[2] == "long");
        return reply(true);
    }
    if (verb == "alert" && n == 4 && (words[3] == "on" || words[3] == "off") &&
        (words[2] == "temperature" || words[2] == "fan" || words[2] == "raid" || words[2] == "buzzer")) {
        target->setAlert(words[2], words[3] == "on");
        return reply(true);
    }
    unsigned long long a, b;
    // A level above 2 fails the condition and goes on to the last line as an unknown request,
    // without touching the drive.
    if (verb == "level" && n == 3 && Number(words[2], a) && a <= 2) {
        target->change([&](DriveState& s) { s.alertLevel = static_cast<uint8_t>(a); });
        return reply(true);
    }
    if (verb == "raid" && n >= 5 && Number(words[2], a)) {
        bool good = false;
        // The bounds checks and the write share one hold of the drive's lock, so the volume list
        // cannot change between them. The return leaves just the lambda; good then stays false and
        // the usage text is sent. As an example, "raid d 0 member 2 12" marks the third member of
        // the first volume as failed.
        target->change([&](DriveState& s) {
            if (a >= s.raidVolumes.size())
                return;
            RaidVolume& volume = s.raidVolumes[a];
            if (words[3] == "status" && n == 5 && Number(words[4], b) && b <= 0xFF) {
                volume.status = static_cast<uint8_t>(b);
                good = true;
            } else if (words[3] == "member" && n == 6 && Number(words[4], b) && b < volume.members.size()) {
                unsigned long long state;
                // Member states are 4-bit values, hence the limit of 15.
                if (Number(words[5], state) && state <= 15) {
                    volume.members[b] = static_cast<uint8_t>(state);
                    good = true;
                }
            }
        });
        return good ? reply(true)
                    : refuse("raid <drive> <volume> status <value> | raid <drive> <volume> member <index> "
                             "<state>");
    }
    if (verb == "fault" && n >= 3) {
        const auto kind = FaultNames().find(words[2]);
        if (kind == FaultNames().end())
            return refuse("unknown fault \"" + words[2] + "\"");
        Fault fault;
        fault.kind = kind->second;
        // The fault is injected after all options have been read, so a bad one leaves the drive as
        // it was. "slow delay=200 count=3" gives three commands 200 ms late; an option left out
        // stays 0, and one given twice keeps its last value.
        for (size_t i = 3; i < n; ++i) {
            const size_t equals = words[i].find('=');
            unsigned long long value;
            // The number is checked before the option's name, so "speed=fast" gets this message
            // and "speed=5" the unknown option one.
            if (equals == std::string::npos || !Number(words[i].substr(equals + 1), value) ||
                value > 0xFFFFFFFF)
                return refuse("fault options are value=N, delay=MS and count=N");
            const std::string option = words[i].substr(0, equals);
            if (option == "value")
                fault.value = static_cast<uint32_t>(value);
            else if (option == "delay")
                fault.delayMs = static_cast<uint32_t>(value);
            else if (option == "count")
                fault.count = static_cast<uint32_t>(value);
            else
                return refuse("unknown fault option \"" + option + "\"");
        }
        target->injectFault(fault);
        return reply(true);
    }
    if (verb == "clear" && n == 2) {
        target->clearFaults();
        return reply(true);
    }
    if (verb == "clear" && n == 3) {
        // A misspelled kind is refused here rather than passing for a fault that was cleared.
        const auto kind = FaultNames().find(words[2]);
        if (kind == FaultNames().end())
            return refuse("unknown fault \"" + words[2] + "\"");
        target->clearFault(kind->second);
        return reply(true);
    }
    // Known verbs with a wrong word count or a value out of range also end here once their drive
    // was found, so the line is sent back whole.
    return refuse("unknown request \"" + line + "\"");
}

} // namespace KovixSim
