#include "HardwareFile.h"

#include <QByteArray>
#include <QStringList>
#include <QXmlStreamReader>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace KovixSim {

namespace {

const int kDeepestNesting = 64;

// Reads one file; the first problem stops it with a message naming its line.
class Reader
{
public:
    // The stream reader is built from _xml, which works because _xml is declared before _reader
    // and members are initialised in the order of their declaration.
    Reader(const std::string& xml, const std::string& name)
        : _xml(QByteArray::fromStdString(xml)), _name(name), _reader(_xml)
    {
    }

    // Returns true with an empty error, or false with the first problem. On false the description
    // keeps whatever had been read up to then.
    bool read(HardwareDescription& hardware, std::string& error)
    {
        if (_reader.readNextStartElement()) {
            if (_reader.name() != QLatin1String("hardware"))
                fail("the top element must be <hardware>");
            else
                readHardware(hardware);
        } else if (_error.empty()) {
            fail("no <hardware> element");
        }
        // What follows the element must be well-formed too, and no second element.
        while (_error.empty() && !_reader.atEnd() && !_reader.hasError())
            _reader.readNext();
        // Malformed XML inside <hardware> only makes the element loops end early, without a
        // message of their own; it is turned into one here.
        if (_error.empty() && _reader.hasError())
            fail(_reader.errorString().toStdString());
        // Paths need the complete set of ids, so this waits until nothing more can be read. It can
        // still fail, on an id that no entry has.
        if (_error.empty())
            resolvePaths(hardware);
        error = _error;
        return _error.empty();
    }

private:
    // Tells only of problems passed to fail. A syntax error in the XML leaves it true, so the
    // loops test readNextStartElement as well, which returns false in that case.
    bool ok() const { return _error.empty(); }

    // Only the first message is kept, so callers may report again on their way out without hiding
    // the real cause. A line below 0 means where the reader stands now; callers that have moved
    // on, or may have, pass the line they saved at the start of the element. The result looks like
    // "name:12: message" and so is never empty, which lets an empty _error stand for success.
    void fail(const std::string& message, qint64 line = -1)
    {
        if (!_error.empty())
            return;
        std::ostringstream text;
        text << _name << ":" << (line < 0 ? _reader.lineNumber() : line) << ": " << message;
        _error = text.str();
        _reader.raiseError(QString::fromStdString(message));
    }

    // A missing attribute gives the same empty string as an empty one; has tells them apart. The
    // attributes belong to the current start tag, so they must be fetched before the reader moves
    // on to text or children.
    std::string attribute(const char* name) const
    {
        return _reader.attributes().value(QLatin1String(name)).toString().toStdString();
    }

    bool has(const char* name) const { return _reader.attributes().hasAttribute(QLatin1String(name)); }

    // Refuses attributes the element does not know, so that a misspelt one is not ignored.
    bool onlyAttributes(std::initializer_list<const char*> known)
    {
        for (const auto& given : _reader.attributes()) {
            bool found = false;
            for (const char* name : known)
                found = found || given.name() == QLatin1String(name);
            if (!found) {
                fail("unknown attribute \"" + given.name().toString().toStdString() + "\" on <" +
                     _reader.name().toString().toStdString() + ">");
                return false;
            }
        }
        return true;
    }

    // Takes decimal, or hexadecimal after 0x, with an optional minus sign in front: "-0x10" gives
    // -16 and "010" is plain 10. Blanks, a plus sign and an empty text are refused. value is
    // written only on success.
    bool number(const std::string& text, long long& value, const std::string& what)
    {
        std::string digits = text;
        bool negative = false;
        if (!digits.empty() && digits[0] == '-') {
            negative = true;
            digits.erase(0, 1);
        }
        int base = 10;
        // More than two characters are required, so a bare "0x" stays decimal and is refused at
        // the x.
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            base = 16;
            digits.erase(0, 2);
        }
        bool good = !digits.empty();
        unsigned long long magnitude = 0;
        for (const char c : digits) {
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else {
                good = false;
                break;
            }
            // Asks before multiplying whether the result would pass 64 bits. With magnitude
            // 1844674407370955161 in base 10, the digit 5 still fits and gives the largest value,
            // while 6 lowers the quotient by one and is refused.
            if (magnitude > (~0ULL - digit) / base) {
                good = false;
                break;
            }
            magnitude = magnitude * base + digit;
        }
        // Positive values up to 64 bits are kept as their bit pattern (a GUID with its top bit
        // set); a negative one must fit.
        const unsigned long long lowest = 1ULL << 63;
        // The negative limit is one larger than the positive one of a signed value:
        // -9223372036854775808 is accepted and one less is not.
        if (!good || (negative && magnitude > lowest)) {
            fail(what + ": \"" + text + "\" is not a number");
            return false;
        }
        // The magnitude 2^63 does not fit a long long, so it cannot be converted and then negated
        // like the others.
        if (negative)
            value = magnitude == lowest ? INT64_MIN : -static_cast<long long>(magnitude);
        else
            value = static_cast<long long>(magnitude);
        return true;
    }

    // An absent attribute is no error and leaves value at its default. The range is checked on the
    // signed 64-bit number before the cast, so low and high must lie within T. A number with its
    // top bit set arrives negative, so 0xFFFFFFFFFFFFFFFF reads as -1 and fails a lower bound of
    // 0.
    template <typename T> bool bounded(const char* name, T& value, long long low, long long high)
    {
        if (!has(name))
            return true;
        long long read;
        if (!number(attribute(name), read, std::string("attribute \"") + name + "\""))
            return false;
        if (read < low || read > high) {
            fail(std::string("attribute \"") + name + "\" is out of range");
            return false;
        }
        value = static_cast<T>(read);
        return true;
    }

    // The match is exact: "True", an empty text or one with blanks around it is refused, and value
    // then stays as it was.
    bool boolean(const std::string& text, bool& value, const std::string& what)
    {
        if (text == "true" || text == "yes" || text == "1") {
            value = true;
            return true;
        }
        if (text == "false" || text == "no" || text == "0") {
            value = false;
            return true;
        }
        fail(what + ": \"" + text + "\" is not true or false");
        return false;
    }

    // As with bounded, an absent attribute counts as success and keeps the default.
    bool flag(const char* name, bool& value)
    {
        return !has(name) || boolean(attribute(name), value, std::string("attribute \"") + name + "\"");
    }

    // Splits at any run of white space, so no word is ever empty; capabilities relies on that when
    // it looks at word[0]. A blank text gives an empty list.
    std::vector<std::string> words(const std::string& text) const
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string word; in >> word;)
            out.push_back(word);
        return out;
    }

    void readHardware(HardwareDescription& hardware)
    {
        onlyAttributes({});
        while (ok() && _reader.readNextStartElement()) {
            if (_reader.name() == QLatin1String("entry")) {
                hardware.entries.emplace_back();
                readEntry(hardware.entries.back(), true);
            } else if (_reader.name() == QLatin1String("mount")) {
                hardware.mounts.emplace_back();
                readMount(hardware.mounts.back(), std::string());
            } else if (_reader.name() == QLatin1String("drive")) {
                hardware.drives.emplace_back();
                readDrive(hardware.drives.back());
            } else {
                unknownElement();
            }
        }
    }

    void unknownElement() { fail("unknown element <" + _reader.name().toString().toStdString() + ">"); }

    // Reads an entry and, by recursion, its children. top is true for entries directly under
    // <hardware> or <drive>, which alone may name a parent. The path is not set here, since
    // resolvePaths works it out later.
    void readEntry(EntryDescription& entry, bool top)
    {
        // Taken now because the reader has moved on by the time some of the checks fail.
        const qint64 line = _reader.lineNumber();
        if (!onlyAttributes({"id", "class", "name", "location", "parent"}))
            return;
        entry.id = attribute("id");
        entry.classes = words(attribute("class"));
        entry.name = attribute("name");
        entry.location = attribute("location");
        if (entry.classes.empty())
            return fail("<entry> needs a class", line);
        // The first class serves as the name, so it has to pass the character check below as well.
        if (entry.name.empty())
            entry.name = entry.classes.front();
        // resolvePaths joins names with '/' and puts '@' before a location; these characters
        // inside a name would make the path ambiguous.
        if (entry.name.find_first_of("/@:") != std::string::npos ||
            entry.location.find('/') != std::string::npos)
            return fail("an entry name may not hold '/', '@' or ':', nor a location '/'", line);
        if (has("parent") && !top)
            return fail("only an entry at the top of a tree takes a parent", line);
        // Nested entries get this default too, but it has no effect on them: resolvePaths hands
        // each child the path of the entry around it.
        entry.parent = has("parent") ? attribute("parent") : "IOService:/";
        // 11 is the length of "IOService:/"; a shorter text compares as different and is refused.
        // Whether the parent exists is not checked.
        if (entry.parent.compare(0, 11, "IOService:/") != 0)
            return fail("parent \"" + entry.parent + "\" is not an IOService path", line);
        // insert reports false in second when the id is already there. Drives use the same set, so
        // an entry and a drive cannot share an id either. Entries without an id are not recorded
        // and cannot be named by a path property.
        if (!entry.id.empty() && !_ids.insert(entry.id).second)
            return fail("the id \"" + entry.id + "\" is used twice", line);
        // Comes after the other checks, so that their early returns have no level to give back.
        if (!nest(line))
            return;
        while (ok() && _reader.readNextStartElement()) {
            if (_reader.name() == QLatin1String("property")) {
                entry.properties.emplace_back();
                readProperty(entry.properties.back());
            } else if (_reader.name() == QLatin1String("entry")) {
                entry.children.emplace_back();
                readEntry(entry.children.back(), false);
            } else {
                unknownElement();
            }
        }
        --_depth;
    }

    // Entries and dictionaries are read recursively: nesting far deeper than any registry would
    // exhaust the stack, so it is refused.
    bool nest(qint64 line)
    {
        // Both kinds share one counter: the 64th level is still accepted, the 65th refused,
        // whatever the mix of entries and dictionaries.
        if (_depth >= kDeepestNesting) {
            fail("entries and dictionaries nest " + std::to_string(kDeepestNesting) + " levels deep at most",
                 line);
            return false;
        }
        ++_depth;
        return true;
    }

    // Reads a property, and by recursion the members of a dictionary, each of which needs a key of
    // its own. Without a type it is a string. The element's text is kept in text for every type
    // but a dictionary, with the converted value beside it.
    void readProperty(PropertyDescription& property)
    {
        const qint64 line = _reader.lineNumber();
        if (!onlyAttributes({"key", "type"}))
            return;
        property.key = attribute("key");
        if (property.key.empty())
            return fail("<property> needs a key", line);
        const std::string type = has("type") ? attribute("type") : "string";
        const std::string what = "property \"" + property.key + "\"";
        if (type == "dictionary") {
            property.type = PropertyDescription::Type::Dictionary;
            // Each level taken here is given back after the loop. The return on an unknown element
            // skips that, which does no harm as no further element is read.
            if (!nest(line))
                return;
            while (ok() && _reader.readNextStartElement()) {
                if (_reader.name() != QLatin1String("property"))
                    return unknownElement(); // reading ends at the first problem
                property.members.emplace_back();
                readProperty(property.members.back());
            }
            --_depth;
            return;
        }
        // Consumes the end tag too, so no skip is needed afterwards, and the key and type had to
        // be read before it. A child element inside the text is an error.
        property.text = _reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement).toStdString();
        if (_reader.hasError())
            return fail(what + ": " + _reader.errorString().toStdString(), line);
        if (type == "string") {
            property.type = PropertyDescription::Type::String;
        } else if (type == "number") {
            property.type = PropertyDescription::Type::Number;
            // A failure needs no check here: number has recorded it, and the caller's loop stops
            // at ok().
            number(property.text, property.number, what);
        } else if (type == "boolean") {
            property.type = PropertyDescription::Type::Boolean;
            boolean(property.text, property.boolean, what);
        } else if (type == "data") {
            property.type = PropertyDescription::Type::Data;
            // simplified turns tabs and line breaks into single blanks, which are then removed, so
            // data may be spread over several lines: "01 02 0a" becomes "01020a".
            const QByteArray hex = QByteArray::fromStdString(property.text).simplified().replace(' ', "");
            // fromHex skips characters that are not hexadecimal instead of failing, so the bytes
            // are written back and compared: "0G" comes back different and is refused. Lower case
            // on both sides lets "0A" equal "0a". An empty text passes as no bytes.
            if (hex.size() % 2 != 0 || QByteArray::fromHex(hex).toHex().toLower() != hex.toLower())
                return fail(what + ": data must be pairs of hexadecimal digits", line);
            const QByteArray bytes = QByteArray::fromHex(hex);
            property.data.assign(bytes.begin(), bytes.end());
        } else if (type == "path") {
            // text holds the id of an entry for now and is replaced by that entry's path later.
            // The line is kept because the reader will be at the end of the document when an
            // unknown id comes to light.
            property.type = PropertyDescription::Type::Path;
            property.line = line;
        } else {
            fail(what + ": unknown type \"" + type + "\"", line);
        }
    }

    // `drive` is the id of the drive that mounts it, empty for the machine's own mounts.
    void readMount(KovixPlatform::MountedFileSystem& mount, const std::string& drive)
    {
        const qint64 line = _reader.lineNumber();
        if (!onlyAttributes({"from", "on", "type", "blockSize", "blocks", "free", "available"}))
            return;
        mount.from = attribute("from");
        mount.on = attribute("on");
        if (has("type"))
            mount.type = attribute("type");
        if (mount.from.empty() || mount.on.empty())
            return fail("<mount> needs from and on", line);
        mount.freeBlocks = mount.availableBlocks = ~0ULL;
        if (!bounded("blockSize", mount.blockSize, 1, 1 << 20) ||
            !bounded("blocks", mount.blocks, 0, INT64_MAX) ||
            !bounded("free", mount.freeBlocks, 0, INT64_MAX) ||
            !bounded("available", mount.availableBlocks, 0, INT64_MAX))
            return;
        if (mount.freeBlocks == ~0ULL)
            mount.freeBlocks = mount.blocks;
        if (mount.availableBlocks == ~0ULL)
            mount.availableBlocks = mount.freeBlocks;
        if (mount.freeBlocks > mount.blocks || mount.availableBlocks > mount.freeBlocks)
            return fail("<mount> free blocks exceed the blocks", line);
        // Two drives may mount one device: one drive described at two ports, attached in turn.
        std::set<std::string>& owners = _mounts[mount.from];
        if (owners.count(std::string()) != 0 || (drive.empty() && !owners.empty()) ||
            !owners.insert(drive).second)
            return fail("\"" + mount.from + "\" is mounted twice", line);
        _reader.skipCurrentElement();
    }

    void readDrive(DriveDescription& drive)
    {
        const qint64 line = _reader.lineNumber();
        if (!onlyAttributes({"id", "attached", "capabilities", "vendor", "multiInterface"}))
            return;
        drive.id = attribute("id");
        if (drive.id.empty())
            return fail("<drive> needs an id", line);
        if (!_ids.insert(drive.id).second)
            return fail("the id \"" + drive.id + "\" is used twice", line);
        DriveState& s = drive.state;
        bool multiInterface = false;
        if (!flag("attached", drive.attached) || !flag("vendor", s.speaksVendor) ||
            !flag("multiInterface", multiInterface))
            return;
        s.smartDevice = multiInterface ? 0xA0 : 0x4F;
        if (has("capabilities") && !capabilities(attribute("capabilities"), s.capabilities))
            return;
        while (ok() && _reader.readNextStartElement()) {
            const auto name = _reader.name();
            if (name == QLatin1String("entry")) {
                drive.roots.emplace_back();
                readEntry(drive.roots.back(), true);
                continue;
            }
            if (name == QLatin1String("mount")) {
                drive.mounts.emplace_back();
                readMount(drive.mounts.back(), drive.id);
                continue;
            }
            if (name == QLatin1String("identity")) {
                if (!onlyAttributes({"serial", "name", "number1", "number2", "flag", "value"}))
                    return;
                s.serial = attribute("serial");
                s.deviceName = attribute("name");
                if (s.serial.size() > 8 || s.deviceName.size() > 16)
                    return fail("the identity serial holds 8 bytes at most, the name 16");
                if (!bounded("number1", s.identityNumber1, 0, 0xFFFFFF) ||
                    !bounded("number2", s.identityNumber2, 0, 0xFFFFFF) || !flag("flag", s.identityFlag) ||
                    !bounded("value", s.identityValue, 0, 7))
                    return;
            } else if (name == QLatin1String("alerts")) {
                if (!onlyAttributes({"supported", "active", "level", "buzzer"}))
                    return;
                for (const std::string& word : words(attribute("supported"))) {
                    bool* target = word == "temperature"   ? &s.temperatureAlertSupported
                                   : word == "fan"         ? &s.fanAlertSupported
                                   : word == "raid"        ? &s.raidAlertSupported
                                   : word == "buzzer"      ? &s.buzzerSupported
                                   : word == "acknowledge" ? &s.acknowledgeSupported
                                                           : nullptr;
                    if (target == nullptr)
                        return fail("unknown alert \"" + word + "\"");
                    *target = true;
                }
                for (const std::string& word : words(attribute("active"))) {
                    bool* target = word == "temperature" ? &s.temperatureAlert
                                   : word == "fan"       ? &s.fanAlert
                                   : word == "raid"      ? &s.raidAlert
                                   : word == "buzzer"    ? &s.buzzerActive
                                                         : nullptr;
                    if (target == nullptr)
                        return fail("unknown active alert \"" + word + "\"");
                    *target = true;
                }
                if (!bounded("level", s.alertLevel, 0, 3) || !flag("buzzer", s.buzzerEnabled))
                    return;
            } else if (name == QLatin1String("eco")) {
                if (!onlyAttributes({"flags", "standby", "apm"}) || !bounded("flags", s.ecoFlags, 0, 255) ||
                    !bounded("standby", s.standbyCode, 0, 255) || !bounded("apm", s.apm, 0, 255))
                    return;
            } else if (name == QLatin1String("buttons")) {
                if (!onlyAttributes({"types"}))
                    return;
                for (const std::string& word : words(attribute("types"))) {
                    long long type;
                    if (!number(word, type, "button type") || (type != 0 && type != 1))
                        return fail("a button type is 0 or 1");
                    s.buttons.push_back(static_cast<uint8_t>(type << 7));
                }
            } else if (name == QLatin1String("led")) {
                if (!onlyAttributes({"blue", "red"}) || !flag("blue", s.blueLed) || !flag("red", s.redLed))
                    return;
            } else if (name == QLatin1String("raid")) {
                if (!readRaid(s))
                    return;
                continue;
            } else if (name == QLatin1String("slots")) {
                if (!onlyAttributes({"smart", "identify"}) || !bounded("smart", s.smartSlots, 0, 255) ||
                    !bounded("identify", s.identifySlots, 0, 255))
                    return;
            } else if (name == QLatin1String("bridge")) {
                if (!onlyAttributes({"chip", "version", "configuration"}))
                    return;
                static const std::map<std::string, BridgeChip> chips = {{"1051", BridgeChip::Asmedia1051},
                                                                        {"1051E", BridgeChip::Asmedia1051E},
                                                                        {"1053", BridgeChip::Asmedia1053},
                                                                        {"1153", BridgeChip::Asmedia1153},
                                                                        {"1092", BridgeChip::Asmedia1092}};
                const auto chip = chips.find(attribute("chip"));
                if (chip == chips.end())
                    return fail("unknown bridge chip \"" + attribute("chip") +
                                "\" (1051, 1051E, 1053, 1153, 1092)");
                s.bridge = chip->second;
                const size_t versionSize = s.bridge == BridgeChip::Asmedia1092 ? 8 : 6;
                if (!hexBytes(attribute("version"), s.bridgeVersion, "version") ||
                    !hexBytes(attribute("configuration"), s.bridgeConfiguration, "configuration"))
                    return;
                if (s.bridgeVersion.size() > versionSize || s.bridgeConfiguration.size() > 128)
                    return fail("a bridge version holds " + std::to_string(versionSize) +
                                " bytes, its configuration 128 at most");
                s.bridgeVersion.resize(versionSize);
                s.bridgeConfiguration.resize(128);
            } else if (name == QLatin1String("disk")) {
                if (!onlyAttributes({"blocks", "model", "serial", "firmware"}) ||
                    !bounded("blocks", s.blocks, 1, INT64_MAX))
                    return;
                s.model = attribute("model");
                s.diskSerial = attribute("serial");
                s.firmware = attribute("firmware");
            } else {
                return unknownElement();
            }
            _reader.skipCurrentElement();
        }
        if (ok() && drive.roots.empty())
            fail("<drive> \"" + drive.id + "\" has no <entry>", line);
    }

    // Blank-separated hexadecimal bytes ("01 02 0A").
    bool hexBytes(const std::string& text, std::vector<uint8_t>& bytes, const std::string& what)
    {
        // The prefix makes number read the word as hexadecimal, so "10" gives 16. A word that
        // brings its own prefix, like "0x0A", becomes "0x0x0A" and is refused. Bytes are added to
        // those already in the vector, and a blank text adds none.
        for (const std::string& word : words(text)) {
            long long value;
            if (!number("0x" + word, value, what) || value > 0xFF) {
                fail(what + ": \"" + word + "\" is not a hexadecimal byte");
                return false;
            }
            bytes.push_back(static_cast<uint8_t>(value));
        }
        return true;
    }

    // Combines names and numbers into one mask: "led 0x100" sets the bit of led and bit 8. Bits
    // already in mask stay set.
    bool capabilities(const std::string& text, uint32_t& mask)
    {
        static const std::map<std::string, uint32_t> names = {
            {"led", CapabilityLED},       {"alert", CapabilityAlert}, {"raid", CapabilityRAID},
            {"power", CapabilityPower},   {"eco", CapabilityEco},     {"identify", CapabilityIdentify},
            {"button", CapabilityButton}, {"vault", CapabilityVault}};
        for (const std::string& word : words(text)) {
            const auto at = names.find(word);
            long long value;
            if (at != names.end()) {
                // A word that starts with a digit is taken as a number, which leaves out negative
                // ones. If it starts with a digit but does not parse, as "12z", the message from
                // number comes first and is kept.
                mask |= at->second;
            } else if (word[0] >= '0' && word[0] <= '9' && number(word, value, "capabilities")) {
                mask |= static_cast<uint32_t>(value);
            } else {
                fail("unknown capability \"" + word + "\"");
                return false;
            }
        }
        return true;
    }

    // Reads the attributes of <raid> and then its volumes, up to the end tag. False means a
    // problem has been recorded.
    bool readRaid(DriveState& s)
    {
        if (!onlyAttributes({"present", "value1", "slots", "value3", "disks"}) ||
            !flag("present", s.raidPresent) || !bounded("value1", s.raidValue1, 0, 255) ||
            !bounded("slots", s.raidSlots, 0, 255) || !bounded("value3", s.raidValue3, 0, 255))
            return false;
        if (has("disks")) {
            long long bits;
            if (!number(attribute("disks"), bits, "attribute \"disks\""))
                return false;
            // Splits the number into eight bytes, lowest first: 0x0102 adds 02, 01 and six zeros.
            // The cast to unsigned makes a number with its top bit set shift in zeros. Without the
            // attribute no bytes are added.
            for (int i = 0; i < 8; ++i)
                s.raidDiskBits.push_back(
                    static_cast<uint8_t>(static_cast<unsigned long long>(bits) >> (8 * i)));
        }
        while (ok() && _reader.readNextStartElement()) {
            if (_reader.name() != QLatin1String("volume")) {
                unknownElement();
                return false;
            }
            // A fresh volume for each element, so omitted attributes take the defaults and not the
            // values of the volume before it.
            RaidVolume volume;
            if (!onlyAttributes({"type", "status", "name", "members"}) ||
                !bounded("type", volume.type, 0, 255) || !bounded("status", volume.status, 0, 255))
                return false;
            volume.name = attribute("name");
            if (volume.name.size() > 16) {
                fail("a RAID volume name holds 16 bytes at most");
                return false;
            }
            for (const std::string& word : words(attribute("members"))) {
                long long state;
                if (!number(word, state, "member state") || state < 0 || state > 15) {
                    fail("a member state is a number from 0 to 15");
                    return false;
                }
                volume.members.push_back(static_cast<uint8_t>(state));
            }
            // Added only when every check has passed, so no half-read volume gets into the list.
            s.raidVolumes.push_back(volume);
            _reader.skipCurrentElement();
        }
        // The loop also ends when something has failed, so reaching this point is not success in
        // itself.
        return ok();
    }

    // Gives every entry its path, then every path property the path of the entry it names.
    void resolvePaths(HardwareDescription& hardware)
    {
        // From the id of an entry to its full path. It holds no empty id, so a path property
        // without text is refused below.
        std::map<std::string, std::string> paths;
        // Goes from parent to child, as each path extends the one above it. It is a std::function
        // because a lambda held in auto could not call itself by name.
        std::function<void(EntryDescription&, const std::string&)> walk = [&](EntryDescription& entry,
                                                                              const std::string& parent) {
            const std::string component =
                entry.location.empty() ? entry.name : entry.name + "@" + entry.location;
            // The root already ends in a slash, so none is added there. With the name "disk" and
            // the location "1" the path is "IOService:/disk@1", and a child "media" gets
            // "IOService:/disk@1/media".
            entry.path = parent == "IOService:/" ? parent + component : parent + "/" + component;
            if (!entry.id.empty())
                paths[entry.id] = entry.path;
            for (auto& child : entry.children)
                walk(child, entry.path);
        };
        for (auto& entry : hardware.entries)
            walk(entry, entry.parent);
        // Entries inside drives share the map, so a property of a top entry can name one in a
        // drive and the other way round. That is why all the paths are built before the first
        // property is resolved.
        for (auto& drive : hardware.drives) {
            for (auto& root : drive.roots)
                walk(root, root.parent);
        }
        // Descends into members first, so path properties inside dictionaries are replaced at any
        // depth.
        std::function<void(PropertyDescription&)> resolve = [&](PropertyDescription& property) {
            for (auto& member : property.members)
                resolve(member);
            if (property.type != PropertyDescription::Type::Path)
                return;
            const auto at = paths.find(property.text);
            // The walk goes on after a failure, but fail keeps only the first unknown id.
            if (at == paths.end())
                return fail("property \"" + property.key + "\" names no entry with the id \"" +
                                property.text + "\"",
                            property.line);
            // From here on text holds the path and the id is gone, so a property must be resolved
            // only once.
            property.text = at->second;
        };
        std::function<void(EntryDescription&)> each = [&](EntryDescription& entry) {
            for (auto& property : entry.properties)
                resolve(property);
            for (auto& child : entry.children)
                each(child);
        };
        for (auto& entry : hardware.entries)
            each(entry);
        for (auto& drive : hardware.drives) {
            for (auto& root : drive.roots)
                each(root);
        }
    }

    QByteArray _xml;
    std::string _name;
    QXmlStreamReader _reader;
    std::string _error;
    std::set<std::string> _ids;
    // Each mounted device and the drives that mount it (empty: the machine).
    std::map<std::string, std::set<std::string>> _mounts;
    // Levels of entries and dictionaries open at the moment; nest raises it and the method that
    // called nest lowers it.
    int _depth = 0;
};

} // namespace

// name is used only in messages; nothing is opened here. The description is reset first because
// the reader appends to its lists and leaves omitted fields alone, so results of an earlier call
// would otherwise mix with the new ones. Use hardware only if this returns true.
bool ParseHardware(const std::string& xml, const std::string& name, HardwareDescription& hardware,
                   std::string& error)
{
    hardware = HardwareDescription();
    return Reader(xml, name).read(hardware, error);
}

} // namespace KovixSim
