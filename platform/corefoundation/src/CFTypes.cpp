/*
 * Implements reference-counted strings, numbers, booleans, data, dictionaries and UUIDs on a
 * common base object. CFRetain, CFRelease and CFEqual work on any of them through that base, and
 * the accessors check the type ID before casting, mostly answering null, zero or false for a wrong
 * type. Constant strings, constant UUIDs and the two booleans are immortal, so retain and release
 * leave them alone. Dictionaries build on the rest: they find keys with CFEqual and hold
 * references to what they store.
 */
#include "CFObject.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using KovixCF::Object;

struct __CFAllocator
{
};
static const __CFAllocator defaultAllocator{};
// The create functions take an allocator but do not use it; objects come from new.
const CFAllocatorRef kCFAllocatorDefault = &defaultAllocator;
const CFAllocatorRef kCFAllocatorNull = nullptr;

// ---------------------------------------------------------------------------------------------
// Every value

CFTypeRef CFRetain(CFTypeRef value)
{
    // Relaxed order is enough, because a caller that retains must already hold a live reference.
    // The value is returned so that a retain can be written inside another call.
    if (value != nullptr && !Object(value)->immortal)
        const_cast<__CFObject*>(Object(value))->references.fetch_add(1, std::memory_order_relaxed);
    return value;
}

void CFRelease(CFTypeRef value)
{
    if (value == nullptr || Object(value)->immortal)
        return;
    auto* object = const_cast<__CFObject*>(Object(value));
    // fetch_sub gives the count before the decrement, so 1 means this was the last reference. The
    // acquire and release order makes other threads' earlier writes visible before the delete.
    if (object->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete object;
}

CFIndex CFGetRetainCount(CFTypeRef value)
{
    if (value == nullptr)
        return 0;
    // An immortal object's counter is not maintained, so the largest index stands in for it.
    if (Object(value)->immortal)
        return std::numeric_limits<CFIndex>::max();
    return Object(value)->references.load(std::memory_order_relaxed);
}

CFTypeID CFGetTypeID(CFTypeRef value)
{
    // No real type may use ID 0: the type checks below dereference whatever matches, and null must
    // not match.
    return value == nullptr ? 0 : Object(value)->typeID;
}

Boolean CFEqual(CFTypeRef first, CFTypeRef second)
{
    if (first == second)
        return true;
    // The types must agree before equals is called, because each override casts its argument
    // without checking.
    if (first == nullptr || second == nullptr || Object(first)->typeID != Object(second)->typeID)
        return false;
    return Object(first)->equals(*Object(second));
}

// ---------------------------------------------------------------------------------------------
// Strings, held as UTF-8

struct __CFString : __CFObject
{
    __CFString(std::string text, bool immortal = false)
        : __CFObject(KovixCF::StringType, immortal), utf8(std::move(text))
    {
    }
    bool equals(const __CFObject& other) const override
    {
        // Compares bytes without Unicode normalisation: a precomposed e-acute (C3 A9) differs from
        // an e followed by a combining accent (65 CC 81).
        return utf8 == static_cast<const __CFString&>(other).utf8;
    }
    std::string utf8;
};

namespace {

// Mac Roman 0x80..0xFF in Unicode.
const char32_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};

// Writes 1 to 4 bytes, six bits in each byte after the first. 0x20AC takes three: E2 from the top
// 4 bits, then 82 and AC. The value is not checked, so callers must pass a real code point.
void AppendUTF8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Decodes UTF-8 into code points; false on a malformed sequence.
bool DecodeUTF8(const std::string& text, std::vector<char32_t>& out)
{
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t extra;
        char32_t c;
        if (lead < 0x80) {
            extra = 0;
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            c = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            c = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            c = lead & 0x07;
        } else {
            // Either a continuation byte where a sequence should start, or a lead byte of 0xF8 and
            // above.
            return false;
        }
        // The text ends inside a sequence: E2 82 alone has i = 0 and extra = 2, and 2 is not below
        // the size of 2.
        if (i + extra >= text.size())
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (next & 0x3F);
        }
        // The least value that needs each length. This refuses overlong forms, such as C0 AF,
        // which decodes to 0x2F though that fits in one byte. Surrogates and values above 0x10FFFF
        // are refused as well. Points decoded before a failure stay in out.
        const char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (c < smallest[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        out.push_back(c);
        i += extra + 1;
    }
    return true;
}

bool KnownEncoding(CFStringEncoding encoding)
{
    return encoding == kCFStringEncodingMacRoman || encoding == kCFStringEncodingISOLatin1 ||
           encoding == kCFStringEncodingASCII || encoding == kCFStringEncodingUTF8;
}

// One byte of the encoding for a code point; false when it has none.
bool EncodeByte(char32_t c, CFStringEncoding encoding, unsigned char& byte)
{
    // The known encodings agree below 0x80, so the encoding matters only above it. ASCII has
    // nothing there and falls through to false.
    if (c < 0x80) {
        byte = static_cast<unsigned char>(c);
        return true;
    }
    if (encoding == kCFStringEncodingISOLatin1 && c < 0x100) {
        byte = static_cast<unsigned char>(c);
        return true;
    }
    if (encoding == kCFStringEncodingMacRoman) {
        // The table maps bytes to code points, so the reverse direction has to search it. For
        // 0x00E9 the match is at k = 14, giving byte 0x8E.
        for (unsigned k = 0; k < 128; ++k) {
            if (kMacRomanHigh[k] == c) {
                byte = static_cast<unsigned char>(0x80 + k);
                return true;
            }
        }
    }
    return false;
}

// Turns null and objects of other types into null, so callers need a single test.
const __CFString* String(CFStringRef string)
{
    return CFGetTypeID(string) == KovixCF::StringType ? static_cast<const __CFString*>(Object(string))
                                                      : nullptr;
}

} // namespace

CFTypeID CFStringGetTypeID()
{
    return KovixCF::StringType;
}

CFStringEncoding CFStringGetSystemEncoding()
{
    return kCFStringEncodingMacRoman;
}

// Converts the text to UTF-8, the one form strings are stored in. Returns null for null text, an
// unknown encoding, or bytes that are not valid in the given encoding.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding)
{
    if (text == nullptr || !KnownEncoding(encoding))
        return nullptr;
    const char* end = text;
    bool ascii = true;
    for (; *end != '\0'; ++end)
        ascii = ascii && static_cast<unsigned char>(*end) < 0x80;
    // Plain ASCII is the same text in every known encoding: the usual key needs no conversion.
    if (ascii)
        return new __CFString(std::string(text, end));
    const std::string bytes(text, end);
    std::string utf8;
    if (encoding == kCFStringEncodingUTF8) {
        std::vector<char32_t> ignored;
        // Only the verdict matters here. Refusing malformed bytes now is what lets the readers
        // below ignore the result of DecodeUTF8.
        if (!DecodeUTF8(bytes, ignored))
            return nullptr;
        utf8 = bytes;
    } else {
        // The byte 0xE9 in Latin-1 and 0x8E in Mac Roman both mean code point 0xE9, and both are
        // stored as C3 A9.
        for (const char ch : bytes) {
            const auto byte = static_cast<unsigned char>(ch);
            if (byte < 0x80)
                utf8 += ch;
            else if (encoding == kCFStringEncodingASCII)
                return nullptr;
            else if (encoding == kCFStringEncodingISOLatin1)
                AppendUTF8(utf8, byte);
            else
                AppendUTF8(utf8, kMacRomanHigh[byte - 0x80]);
        }
    }
    return new __CFString(std::move(utf8));
}

CFIndex CFStringGetLength(CFStringRef string)
{
    const __CFString* s = String(string);
    if (s == nullptr)
        return 0;
    std::vector<char32_t> points;
    DecodeUTF8(s->utf8, points);
    CFIndex units = 0;
    // Length is counted in UTF-16 units, not bytes or characters: a code point above 0xFFFF needs
    // a surrogate pair and counts as 2, while C3 A9 counts as 1.
    for (const char32_t c : points)
        units += c > 0xFFFF ? 2 : 1;
    return units;
}

// Copies all of the text or none of it. Bad arguments leave the buffer untouched; a character the
// encoding lacks, or too little room, leaves an empty string in it.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    const __CFString* s = String(string);
    if (s == nullptr || buffer == nullptr || bufferSize <= 0 || !KnownEncoding(encoding))
        return false;
    std::string out;
    if (encoding == kCFStringEncodingUTF8) {
        out = s->utf8;
    } else {
        std::vector<char32_t> points;
        DecodeUTF8(s->utf8, points);
        for (const char32_t c : points) {
            unsigned char byte;
            if (!EncodeByte(c, encoding, byte)) {
                buffer[0] = '\0';
                return false;
            }
            out += static_cast<char>(byte);
        }
    }
    // The terminator needs room too: "abc" fits in a buffer of 4 but not in one of 3.
    if (static_cast<CFIndex>(out.size()) + 1 > bufferSize) {
        buffer[0] = '\0';
        return false;
    }
    std::memcpy(buffer, out.c_str(), out.size() + 1);
    return true;
}

// Returns a pointer into the string's own storage, which lasts only as long as the string. Callers
// must be ready for null and fall back to CFStringGetCString.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding)
{
    const __CFString* s = String(string);
    if (s == nullptr)
        return nullptr;
    if (encoding == kCFStringEncodingUTF8)
        return s->utf8.c_str();
    // The stored UTF-8 can stand for another encoding only while every byte is ASCII.
    for (const char ch : s->utf8) {
        if (static_cast<unsigned char>(ch) >= 0x80)
            return nullptr;
    }
    return KnownEncoding(encoding) ? s->utf8.c_str() : nullptr;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding)
{
    // The length is in UTF-16 units. One unit takes at most 3 bytes in UTF-8, and a surrogate pair
    // takes 4 for its two units, so 3 per unit is enough. The terminator is not included.
    return encoding == kCFStringEncodingUTF8 ? length * 3 : length;
}

// The text is stored unchecked and later read as UTF-8, so it must be valid UTF-8 and not null.
CFStringRef __CFStringMakeConstantString(const char* text)
{
    // Interned: CFSTR of one text always gives the same immortal value.
    static std::mutex lock;
    // The map owns the strings and entries are not removed. They must be immortal, or a surplus
    // CFRelease would delete an object the map still owns. Being local to the function, the map is
    // also ready when constants in other files are initialised.
    static std::map<std::string, std::unique_ptr<__CFString>> constants;
    std::lock_guard<std::mutex> guard(lock);
    auto& slot = constants[text];
    if (!slot)
        slot.reset(new __CFString(text, true));
    return slot.get();
}

// ---------------------------------------------------------------------------------------------
// Numbers

struct __CFNumber : __CFObject
{
    __CFNumber(CFNumberType type, long long integer, double real, bool isReal)
        : __CFObject(KovixCF::NumberType), type(type), integer(integer), real(real), isReal(isReal)
    {
    }
    bool equals(const __CFObject& other) const override
    {
        const auto& o = static_cast<const __CFNumber&>(other);
        // The number type plays no part in equality: an 8-bit 5 equals a 64-bit 5, and 1 equals
        // 1.0. If either side is real both are compared as doubles, so integers beyond 2^53 may be
        // rounded first.
        if (isReal || o.isReal)
            return value() == o.value();
        return integer == o.integer;
    }
    double value() const { return isReal ? real : static_cast<double>(integer); }

    const CFNumberType type;
    const long long integer;
    const double real;
    // Tells which of integer and real holds the value; CFNumberCreate sets the other to 0.
    const bool isReal;
};

namespace {

// Gives the size of the caller's variable for an integer type. When it returns false, bytes is
// left unset. The long and index types count as 8 bytes, so the variable behind the pointer must
// be that wide.
bool IntegerWidth(CFNumberType type, size_t& bytes)
{
    switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
        bytes = 1;
        return true;
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
        bytes = 2;
        return true;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
        bytes = 4;
        return true;
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
        bytes = 8;
        return true;
    default:
        return false;
    }
}

bool RealType(CFNumberType type)
{
    return type == kCFNumberFloat32Type || type == kCFNumberFloat64Type || type == kCFNumberFloatType ||
           type == kCFNumberDoubleType;
}

bool SinglePrecision(CFNumberType type)
{
    return type == kCFNumberFloat32Type || type == kCFNumberFloatType;
}

const __CFNumber* Number(CFNumberRef number)
{
    return CFGetTypeID(number) == KovixCF::NumberType ? static_cast<const __CFNumber*>(Object(number))
                                                      : nullptr;
}

} // namespace

CFTypeID CFNumberGetTypeID()
{
    return KovixCF::NumberType;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value)
{
    if (value == nullptr)
        return nullptr;
    size_t bytes;
    if (IntegerWidth(type, bytes)) {
        // Reading through a signed type of the right width keeps the sign: the 8-bit pattern FF
        // becomes -1, not 255.
        long long integer = 0;
        switch (bytes) {
        case 1:
            integer = *static_cast<const int8_t*>(value);
            break;
        case 2:
            integer = *static_cast<const int16_t*>(value);
            break;
        case 4:
            integer = *static_cast<const int32_t*>(value);
            break;
        default:
            integer = *static_cast<const int64_t*>(value);
            break;
        }
        return new __CFNumber(type, integer, 0, false);
    }
    if (RealType(type)) {
        // Widening a float to double is exact, so reading it back as a float gives the same value.
        const double real =
            SinglePrecision(type) ? *static_cast<const float*>(value) : *static_cast<const double*>(value);
        return new __CFNumber(type, 0, real, true);
    }
    return nullptr;
}

CFNumberType CFNumberGetType(CFNumberRef number)
{
    const __CFNumber* n = Number(number);
    return n == nullptr ? 0 : n->type;
}

// Once the arguments and the type are accepted, a value is written even if it does not fit; the
// result tells whether it survived unchanged. Reading 2.5 as an integer writes 2 and returns
// false.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value)
{
    const __CFNumber* n = Number(number);
    if (n == nullptr || value == nullptr)
        return false;
    size_t bytes;
    if (IntegerWidth(type, bytes)) {
        long long integer = n->integer;
        bool exact = true;
        if (n->isReal) {
            // The limit lies just under 2^63, about 9.22e18, because casting a larger real to long
            // long is undefined. Reals of greater size, infinities and NaN are written as 0 and
            // reported as inexact.
            exact = std::trunc(n->real) == n->real && n->real >= -9.2e18 && n->real <= 9.2e18;
            integer =
                std::isfinite(n->real) && std::fabs(n->real) < 9.2e18 ? static_cast<long long>(n->real) : 0;
        }
        // Narrowing keeps the low bits, and comparing with the wide value shows the loss: 300 read
        // as 8 bits writes 44 and returns false.
        switch (bytes) {
        case 1:
            *static_cast<int8_t*>(value) = static_cast<int8_t>(integer);
            return exact && integer == static_cast<int8_t>(integer);
        case 2:
            *static_cast<int16_t*>(value) = static_cast<int16_t>(integer);
            return exact && integer == static_cast<int16_t>(integer);
        case 4:
            *static_cast<int32_t*>(value) = static_cast<int32_t>(integer);
            return exact && integer == static_cast<int32_t>(integer);
        default:
            *static_cast<int64_t*>(value) = integer;
            return exact;
        }
    }
    if (RealType(type)) {
        const double real = n->value();
        // A double that a float cannot hold exactly is still written, rounded: 0.5 returns true,
        // 0.1 returns false.
        if (SinglePrecision(type)) {
            *static_cast<float*>(value) = static_cast<float>(real);
            return static_cast<double>(static_cast<float>(real)) == real;
        }
        *static_cast<double*>(value) = real;
        // Integers above 2^53 may not survive as a double: 9007199254740993 turns into
        // 9007199254740992, and the round trip shows it.
        return n->isReal || static_cast<long long>(real) == n->integer;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Booleans

struct __CFBoolean : __CFObject
{
    explicit __CFBoolean(bool value) : __CFObject(KovixCF::BooleanType, true), value(value) {}
    const bool value;
};

// The only two booleans. Equal ones are the same object, so the pointer test in CFEqual matches
// them and no equals override is needed.
static const __CFBoolean trueValue(true);
static const __CFBoolean falseValue(false);
const CFBooleanRef kCFBooleanTrue = &trueValue;
const CFBooleanRef kCFBooleanFalse = &falseValue;

CFTypeID CFBooleanGetTypeID()
{
    return KovixCF::BooleanType;
}

Boolean CFBooleanGetValue(CFBooleanRef boolean)
{
    // Anything that is not a boolean, null included, reads as false.
    return CFGetTypeID(boolean) == KovixCF::BooleanType && boolean->value;
}

// ---------------------------------------------------------------------------------------------
// Data

struct __CFData : __CFObject
{
    explicit __CFData(std::vector<UInt8> bytes) : __CFObject(KovixCF::DataType), bytes(std::move(bytes)) {}
    bool equals(const __CFObject& other) const override
    {
        return bytes == static_cast<const __CFData&>(other).bytes;
    }
    const std::vector<UInt8> bytes;
};

CFTypeID CFDataGetTypeID()
{
    return KovixCF::DataType;
}

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length)
{
    // Null bytes are accepted with a length of 0, which makes empty data. Otherwise the bytes are
    // copied, so the caller may reuse its buffer.
    if (length < 0 || (bytes == nullptr && length > 0))
        return nullptr;
    return new __CFData(std::vector<UInt8>(bytes, bytes + length));
}

CFIndex CFDataGetLength(CFDataRef data)
{
    return CFGetTypeID(data) == KovixCF::DataType ? static_cast<CFIndex>(data->bytes.size()) : 0;
}

const UInt8* CFDataGetBytePtr(CFDataRef data)
{
    // Empty data gives null too, so null alone does not mean a wrong type. Other pointers last as
    // long as the data object, whose bytes do not change.
    if (CFGetTypeID(data) != KovixCF::DataType || data->bytes.empty())
        return nullptr;
    return data->bytes.data();
}

void CFDataGetBytes(CFDataRef data, CFRange range, UInt8* buffer)
{
    const CFIndex length = CFDataGetLength(data);
    // There is no partial copy: with 4 bytes held, location 2 and length 3 would end at 5, so the
    // buffer is left as it was.
    if (buffer == nullptr || range.location < 0 || range.length < 0 || range.location + range.length > length)
        return;
    std::memcpy(buffer, data->bytes.data() + range.location, static_cast<size_t>(range.length));
}

// ---------------------------------------------------------------------------------------------
// Dictionaries

struct __CFDictionary : __CFObject
{
    __CFDictionary() : __CFObject(KovixCF::DictionaryType) {}
    ~__CFDictionary() override
    {
        for (auto& item : items) {
            CFRelease(item.first);
            CFRelease(item.second);
        }
    }
    bool equals(const __CFObject& other) const override
    {
        const auto& o = static_cast<const __CFDictionary&>(other);
        if (items.size() != o.items.size())
            return false;
        // Looking up one side's keys is enough, since both hold the same number of entries and no
        // key twice. The order of insertion does not matter.
        for (const auto& item : items) {
            const auto at = o.find(item.first);
            if (at == o.items.end() || !CFEqual(item.second, at->second))
                return false;
        }
        return true;
    }
    std::vector<std::pair<CFTypeRef, CFTypeRef>>::const_iterator find(CFTypeRef key) const
    {
        for (auto at = items.begin(); at != items.end(); ++at) {
            if (CFEqual(at->first, key))
                return at;
        }
        return items.end();
    }
    // Kept in insertion order and searched from the front, so a lookup takes time in proportion to
    // the count. Each key and value holds one reference, which the destructor gives back.
    std::vector<std::pair<CFTypeRef, CFTypeRef>> items;
};

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0};

namespace {
const __CFDictionary* Dictionary(CFDictionaryRef dictionary)
{
    return CFGetTypeID(dictionary) == KovixCF::DictionaryType ? dictionary : nullptr;
}
} // namespace

CFTypeID CFDictionaryGetTypeID()
{
    return KovixCF::DictionaryType;
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex count, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks)
{
    // The callbacks have no effect: keys and values are always retained and compared as objects of
    // this library, so plain pointers must not be stored. If a key occurs twice, the first key
    // object stays with the last value. Pairs with a null are left out.
    CFMutableDictionaryRef dictionary =
        CFDictionaryCreateMutable(allocator, count, keyCallBacks, valueCallBacks);
    for (CFIndex i = 0; i < count; ++i)
        CFDictionarySetValue(dictionary, keys[i], values[i]);
    return dictionary;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*)
{
    return new __CFDictionary();
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary)
{
    const __CFDictionary* d = Dictionary(dictionary);
    return d == nullptr ? 0 : static_cast<CFIndex>(d->items.size());
}

// The value is returned without a retain, so it must be retained to outlive its entry. Null means
// the key is absent, because CFDictionarySetValue refuses null values.
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key)
{
    const void* value = nullptr;
    CFDictionaryGetValueIfPresent(dictionary, key, &value);
    return value;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dictionary, const void* key, const void** value)
{
    const __CFDictionary* d = Dictionary(dictionary);
    if (d == nullptr)
        return false;
    const auto at = d->find(key);
    if (at == d->items.end())
        return false;
    if (value != nullptr)
        *value = at->second;
    return true;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dictionary, const void* key)
{
    return CFDictionaryGetValueIfPresent(dictionary, key, nullptr);
}

void CFDictionaryGetKeysAndValues(CFDictionaryRef dictionary, const void** keys, const void** values)
{
    const __CFDictionary* d = Dictionary(dictionary);
    if (d == nullptr)
        return;
    // Each array given needs room for CFDictionaryGetCount entries. Index i in both belongs to the
    // same entry, and either array may be null.
    for (size_t i = 0; i < d->items.size(); ++i) {
        if (keys != nullptr)
            keys[i] = d->items[i].first;
        if (values != nullptr)
            values[i] = d->items[i].second;
    }
}

void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value)
{
    if (Dictionary(dictionary) == nullptr || key == nullptr || value == nullptr)
        return;
    // Retained before the old value is released, because both may be the same object and the
    // release could otherwise delete it.
    CFRetain(value);
    for (auto& item : dictionary->items) {
        if (CFEqual(item.first, key)) {
            CFRelease(item.second);
            // The entry keeps its original key object; the equal key passed in is not retained.
            item.second = value;
            return;
        }
    }
    dictionary->items.emplace_back(CFRetain(key), value);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef dictionary, const void* key)
{
    if (Dictionary(dictionary) == nullptr)
        return;
    auto& items = dictionary->items;
    for (auto at = items.begin(); at != items.end(); ++at) {
        if (CFEqual(at->first, key)) {
            CFRelease(at->first);
            CFRelease(at->second);
            // Erasing invalidates the iterator, so the loop must end here. Keys are unique, so
            // there is no second match to look for.
            items.erase(at);
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// UUIDs

struct __CFUUID : __CFObject
{
    __CFUUID(const CFUUIDBytes& bytes, bool immortal) : __CFObject(KovixCF::UUIDType, immortal), bytes(bytes)
    {
    }
    bool equals(const __CFObject& other) const override
    {
        return std::memcmp(&bytes, &static_cast<const __CFUUID&>(other).bytes, sizeof bytes) == 0;
    }
    const CFUUIDBytes bytes;
};

CFTypeID CFUUIDGetTypeID()
{
    return KovixCF::UUIDType;
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 byte0, UInt8 byte1, UInt8 byte2, UInt8 byte3,
                                         UInt8 byte4, UInt8 byte5, UInt8 byte6, UInt8 byte7, UInt8 byte8,
                                         UInt8 byte9, UInt8 byte10, UInt8 byte11, UInt8 byte12, UInt8 byte13,
                                         UInt8 byte14, UInt8 byte15)
{
    const CFUUIDBytes bytes = {byte0, byte1, byte2,  byte3,  byte4,  byte5,  byte6,  byte7,
                               byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15};
    static std::mutex lock;
    // Equal bytes give the same immortal object, owned by this map. The bytes are copied into a
    // vector because map keys need an ordering, which the struct is not shown to have here.
    static std::map<std::vector<UInt8>, std::unique_ptr<__CFUUID>> constants;
    const auto* raw = reinterpret_cast<const UInt8*>(&bytes);
    std::lock_guard<std::mutex> guard(lock);
    auto& slot = constants[std::vector<UInt8>(raw, raw + sizeof bytes)];
    if (!slot)
        slot.reset(new __CFUUID(bytes, true));
    return slot.get();
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes)
{
    // Makes a new object on each call that must be released. It still equals a constant UUID with
    // the same bytes, since equality compares the bytes.
    return new __CFUUID(bytes, false);
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid)
{
    // A wrong type or null gives sixteen zero bytes, which look the same as a UUID made of zeros.
    if (CFGetTypeID(uuid) != KovixCF::UUIDType)
        return CFUUIDBytes{};
    return uuid->bytes;
}
