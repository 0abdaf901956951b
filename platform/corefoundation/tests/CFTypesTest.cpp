/*
 * Checks that the CoreFoundation calls used here behave as callers expect: string conversion
 * between encodings, numbers read at two widths, booleans, dictionaries and UUIDs. The string
 * conversions run from a table, where each row goes through one create and read sequence, while
 * the other tests build their own objects. No state passes between tests, so each one releases
 * what it made with a Create call and leaves constants and values from Get calls alone.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// One row: text is decoded with createEncoding, then read back with readEncoding. When created is
// false the test ends before reading, and when readable is false the read field is not compared.
struct StringCase
{
    const char* name;
    const char* text;
    CFStringEncoding createEncoding;
    CFStringEncoding readEncoding;
    bool created;
    bool readable;
    const char* read;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StringCase. Without it a failure would print the raw bytes of the row.
void PrintTo(const StringCase& c, std::ostream* out)
{
    *out << c.name;
}

class StringConversion : public testing::TestWithParam<StringCase>
{
};

TEST_P(StringConversion, RoundTrip)
{
    const StringCase& c = GetParam();
    CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, c.text, c.createEncoding);
    // Has to be an ASSERT: if creation fails unexpectedly, the test stops here instead of passing
    // null to the calls below.
    ASSERT_EQ(string != nullptr, c.created);
    if (string == nullptr)
        return;
    EXPECT_EQ(CFGetTypeID(string), CFStringGetTypeID());
    char buffer[64];
    EXPECT_EQ(CFStringGetCString(string, buffer, sizeof buffer, c.readEncoding) != 0, c.readable);
    // The buffer starts uninitialised, so its content is compared only after a conversion that was
    // expected to succeed.
    if (c.readable) {
        EXPECT_STREQ(buffer, c.read);
    }
    CFRelease(string);
}

INSTANTIATE_TEST_SUITE_P(Encodings, StringConversion,
                         testing::Values(StringCase{"ascii", "KVXDV0000001", kCFStringEncodingASCII,
                                                    kCFStringEncodingMacRoman, true, true, "KVXDV0000001"},
                                         StringCase{"utf8ToMacRoman", "Caf\xC3\xA9", kCFStringEncodingUTF8,
                                                    kCFStringEncodingMacRoman, true, true, "Caf\x8E"},
                                         StringCase{"macRomanToUtf8", "Caf\x8E", kCFStringEncodingMacRoman,
                                                    kCFStringEncodingUTF8, true, true, "Caf\xC3\xA9"},
                                         StringCase{"noAsciiForm", "Caf\xC3\xA9", kCFStringEncodingUTF8,
                                                    kCFStringEncodingASCII, true, false, ""},
                                         StringCase{"noMacRomanForm", "\xE2\x82\xBD", kCFStringEncodingUTF8,
                                                    kCFStringEncodingMacRoman, true, false, ""},
                                         StringCase{"badUtf8", "\xC3(", kCFStringEncodingUTF8,
                                                    kCFStringEncodingUTF8, false, false, ""},
                                         StringCase{"highByteNotAscii", "\x8E", kCFStringEncodingASCII,
                                                    kCFStringEncodingASCII, false, false, ""}),
                         [](const testing::TestParamInfo<StringCase>& info) {
                             // Becomes the suffix of the test name, so each row needs a unique
                             // name made of letters, digits or underscores.
                             return std::string(info.param.name);
                         });

TEST(CFString, BoundedConversionFailsWhenTheTextDoesNotFit)
{
    CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, "12345", kCFStringEncodingASCII);
    // Filled with x so that the empty string expected after the failed call proves that the call
    // itself wrote a terminator.
    char buffer[8] = "xxxxxxx";
    EXPECT_FALSE(CFStringGetCString(string, buffer, 5, kCFStringEncodingASCII)); // no room for the terminator
    EXPECT_STREQ(buffer, "");
    // Five characters and the terminator need exactly 6 bytes, the smallest size that works.
    EXPECT_TRUE(CFStringGetCString(string, buffer, 6, kCFStringEncodingASCII));
    EXPECT_STREQ(buffer, "12345");
    EXPECT_EQ(CFStringGetLength(string), 5);

    CFStringRef empty = CFStringCreateWithCString(kCFAllocatorDefault, "", kCFStringEncodingMacRoman);
    // A size of 1 holds just the terminator. The buffer still contains "12345" here, so reading
    // back "" shows it was written.
    EXPECT_TRUE(CFStringGetCString(empty, buffer, 1, kCFStringEncodingMacRoman));
    EXPECT_STREQ(buffer, "");
    CFRelease(empty);
    CFRelease(string);
}

TEST(CFString, ConstantStringsAreSharedAndEqualToCreatedOnes)
{
    // Compares pointers, not text: the same literal must give the same object. Equality by content
    // is checked with CFEqual below.
    EXPECT_EQ(CFSTR("USB Serial Number"), CFSTR("USB Serial Number"));
    CFStringRef made = CFStringCreateWithCString(nullptr, "USB Serial Number", kCFStringEncodingMacRoman);
    EXPECT_TRUE(CFEqual(made, CFSTR("USB Serial Number")));
    EXPECT_FALSE(CFEqual(made, CFSTR("USB Product Name")));
    CFRelease(made);
}

TEST(CFNumber, ReadsAtEitherWidthAndReportsACut)
{
    const int32_t small = -7;
    const int64_t large = 0x0A4B5C00000ABCDELL;
    CFNumberRef a = CFNumberCreate(nullptr, kCFNumberSInt32Type, &small);
    CFNumberRef b = CFNumberCreate(nullptr, kCFNumberSInt64Type, &large);

    int64_t wide = 0;
    EXPECT_TRUE(CFNumberGetValue(a, kCFNumberSInt64Type, &wide));
    EXPECT_EQ(wide, -7);
    EXPECT_TRUE(CFNumberGetValue(b, kCFNumberSInt64Type, &wide));
    EXPECT_EQ(wide, large);
    int32_t narrow = 0;
    // The value does not fit in 32 bits, so the call answers false, yet it still stores the low
    // half: 0x0A4B5C00000ABCDE leaves 0x000ABCDE, which is 703710.
    EXPECT_FALSE(CFNumberGetValue(b, kCFNumberSInt32Type, &narrow));
    EXPECT_EQ(narrow, static_cast<int32_t>(large & 0xFFFFFFFF));
    EXPECT_EQ(CFGetTypeID(a), CFNumberGetTypeID());
    EXPECT_NE(CFGetTypeID(a), CFBooleanGetTypeID());
    CFRelease(a);
    CFRelease(b);
}

TEST(CFBoolean, IsItsOwnTypeWithTwoValues)
{
    EXPECT_EQ(CFGetTypeID(kCFBooleanTrue), CFBooleanGetTypeID());
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
    CFRelease(CFRetain(kCFBooleanTrue)); // constants ignore the count
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
}

TEST(CFDictionary, HoldsItsOwnReferencesAndReplacesByEqualKey)
{
    CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                  &kCFTypeDictionaryValueCallBacks);
    const UInt8 bytes[] = {0x5C, 0x3A, 0x00};
    CFDataRef data = CFDataCreate(nullptr, bytes, sizeof bytes);
    CFStringRef key = CFStringCreateWithCString(nullptr, "vendor-id", kCFStringEncodingUTF8);
    CFDictionarySetValue(dictionary, key, data);
    // One reference belongs to this test and one to the dictionary, taken by the value callbacks.
    EXPECT_EQ(CFGetRetainCount(data), 2);
    // A different string object with equal text. The key callbacks compare by content, so this
    // replaces the value instead of adding a second entry, and the dictionary gives back its
    // reference to data.
    CFDictionarySetValue(dictionary, CFSTR("vendor-id"), kCFBooleanTrue);
    EXPECT_EQ(CFGetRetainCount(data), 1);
    EXPECT_EQ(CFDictionaryGetCount(dictionary), 1);
    EXPECT_EQ(CFDictionaryGetValue(dictionary, key), kCFBooleanTrue);
    EXPECT_EQ(CFDictionaryGetValue(dictionary, CFSTR("device-id")), nullptr);

    // The trailing zero byte counts, as data has an explicit length and no terminator.
    ASSERT_EQ(CFDataGetLength(data), 3);
    EXPECT_EQ(CFDataGetBytePtr(data)[1], 0x3A);
    CFRelease(key);
    CFRelease(data);
    CFRelease(dictionary);
}

TEST(CFUUID, ConstantsAreSharedAndCompareByBytes)
{
    CFUUIDRef a =
        CFUUIDGetConstantUUIDWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    CFUUIDRef b =
        CFUUIDGetConstantUUIDWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    EXPECT_EQ(a, b);
    // Only equality is required of a UUID made from bytes, not the same pointer. It comes from a
    // Create call, so unlike a and b it is released.
    CFUUIDRef c = CFUUIDCreateFromUUIDBytes(nullptr, CFUUIDGetUUIDBytes(a));
    EXPECT_TRUE(CFEqual(a, c));
    CFRelease(c);
}

} // namespace
