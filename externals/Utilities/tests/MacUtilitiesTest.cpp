// The registry property helpers over the platform's device registry.
#include <gtest/gtest.h>

#include <KovixPlatform/Registry.h>
#include <string>
#include <unistd.h>

#include "IOKitUtilitiesMac.h"

using Kovix::MacUtilities;

namespace {

// parent > entry > child, attached below the registry root for the fixture's life.
class MacUtilitiesTest : public ::testing::Test
{
protected:
    // Links the chain from the bottom up and attaches it to the root last. A failed ASSERT ends
    // SetUp early and skips the test body, but TearDown still runs.
    void SetUp() override
    {
        parent = KovixPlatform::CreateEntry({"TestParent", "IOService"});
        entry = KovixPlatform::CreateEntry({"TestEntry", "IOService"});
        child = KovixPlatform::CreateEntry({"TestChild", "IOService"});
        ASSERT_EQ(KovixPlatform::AttachEntry(child, entry), KERN_SUCCESS);
        ASSERT_EQ(KovixPlatform::AttachEntry(entry, parent), KERN_SUCCESS);
        root = IORegistryGetRootEntry(kIOMasterPortDefault);
        ASSERT_EQ(KovixPlatform::AttachEntry(parent, root), KERN_SUCCESS);
    }

    void TearDown() override
    {
        // Detaching the parent takes the whole chain off the root. The loop then gives back the
        // references the fixture holds, including the one from IORegistryGetRootEntry.
        KovixPlatform::DetachEntry(parent);
        for (io_registry_entry_t object : {child, entry, parent, root})
            IOObjectRelease(object);
    }

    // CFDataCreate copies the bytes, so the local buffer may go away. The reference it returns
    // belongs to this function, hence the CFRelease. An empty list makes a data object of length
    // zero.
    void setData(io_registry_entry_t at, const char* key, std::initializer_list<UInt8> bytes)
    {
        std::basic_string<UInt8> buffer(bytes);
        CFDataRef data =
            CFDataCreate(kCFAllocatorDefault, buffer.data(), static_cast<CFIndex>(buffer.size()));
        KovixPlatform::SetEntryProperty(at, key, data);
        CFRelease(data);
    }

    // Zero is the null registry object, which gives TearDown a defined value for members that
    // SetUp did not reach.
    io_registry_entry_t root = 0, parent = 0, entry = 0, child = 0;
};

} // namespace

TEST_F(MacUtilitiesTest, SearchLooksAtTheEntryThenDescendantsThenAncestors)
{
    KovixPlatform::SetEntryNumber(parent, "OnParent", 1);
    KovixPlatform::SetEntryNumber(child, "OnChild", 2);
    KovixPlatform::SetEntryNumber(entry, "OnBoth", 3);
    KovixPlatform::SetEntryNumber(child, "OnBoth", 4);
    // Set above and below the entry but not on it, so the expected 6 proves that descendants are
    // searched before ancestors.
    KovixPlatform::SetEntryNumber(parent, "ParentAndChild", 5);
    KovixPlatform::SetEntryNumber(child, "ParentAndChild", 6);
    // A missing number reads as -1, which is why no stored value is -1. Without recursion only the
    // entry itself is read, so "OnParent" and "OnChild" are missing there.
    const struct
    {
        const char* key;
        bool recursive;
        int32_t expected;
    } cases[] = {{"OnParent", false, -1},     {"OnParent", true, 1}, {"OnChild", false, -1},
                 {"OnChild", true, 2},        {"OnBoth", false, 3},  {"OnBoth", true, 3},
                 {"ParentAndChild", true, 6}, {"Missing", true, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(MacUtilities::GetServiceIntProperty(entry, c.key, c.recursive), c.expected)
            << c.key << (c.recursive ? " recursive" : "");
}

TEST_F(MacUtilitiesTest, NumbersBooleansAndData)
{
    KovixPlatform::SetEntryBoolean(entry, "Whole", true);
    KovixPlatform::SetEntryBoolean(entry, "Removable", false);
    // Needs 17 bits: 0x13A5C loses its top bit in a 16-bit getter and reads as 0x3A5C.
    KovixPlatform::SetEntryNumber(entry, "idVendor", 0x13A5C);
    KovixPlatform::SetEntryNumber(entry, "GUID", 0x0A4B5C00000ABCDELL);
    KovixPlatform::SetEntryNumber(entry, "Size", 4000000000000LL);
    KovixPlatform::SetEntryProperty(entry, "Vendor_ID", std::string("not a number"));
    // Four bytes, lowest first: 0x34 + (0x12 << 8) = 0x1234. The two-byte and empty values that
    // follow read as 0xFFFF, the same as a missing key.
    setData(entry, "vendor-id", {0x34, 0x12, 0, 0});
    setData(entry, "device-id", {0x34, 0x12});
    setData(entry, "subsystem-id", {});

    EXPECT_EQ(MacUtilities::GetServiceIntProperty(entry, "Whole", false), 1);
    EXPECT_EQ(MacUtilities::GetServiceIntProperty(entry, "Removable", false), 0);
    EXPECT_EQ(MacUtilities::GetUSBVendorID(entry, false), 0x3A5C) << "cut to 16 bits";
    // This test sets no product id, and the 16-bit getters report that as 0xFFFF.
    EXPECT_EQ(MacUtilities::GetUSBProductID(entry, true), 0xFFFF);
    // Wider than 32 bits: still present, read at the getter's width.
    KovixPlatform::SetEntryNumber(entry, "Unit_Spec_ID", 0x100001234LL);
    // 0x100001234 cut to 16 bits is 0x1234, and cut to 32 bits is 0x00001234, so both getters give
    // the same number.
    EXPECT_EQ(MacUtilities::GetFWProductID(entry, false), 0x1234);
    EXPECT_EQ(MacUtilities::GetServiceIntProperty(entry, "Unit_Spec_ID", false), 0x1234);
    EXPECT_EQ(MacUtilities::GetFWVendorID(entry, false), 0xFFFF) << "a string is no number";
    EXPECT_EQ(MacUtilities::GetFWGuid(entry, false), 0x0A4B5C00000ABCDELL);
    // An absent UID reads as 0, unlike the -1 of the general integer getters.
    EXPECT_EQ(MacUtilities::GetThunderboltUID(entry, true), 0);
    // Too large for 32 bits, whose unsigned limit is 4294967295, so this needs the 64-bit getter.
    EXPECT_EQ(MacUtilities::GetServiceInt64Property(entry, "Size", false), 4000000000000LL);
    EXPECT_EQ(MacUtilities::GetServiceInt64Property(entry, "Preferred Block Size", false), -1);
    EXPECT_EQ(MacUtilities::GetServiceShortFromDataProperty(entry, "vendor-id", false), 0x1234);
    EXPECT_EQ(MacUtilities::GetServiceShortFromDataProperty(entry, "device-id", false), 0xFFFF);
    EXPECT_EQ(MacUtilities::GetServiceShortFromDataProperty(entry, "subsystem-id", false), 0xFFFF);
    EXPECT_EQ(MacUtilities::GetServiceShortFromDataProperty(entry, "Missing", false), 0xFFFF);
}

TEST_F(MacUtilitiesTest, USBVersionFallsBackToUSBSpeed)
{
    EXPECT_EQ(MacUtilities::GetUSBVersion(entry, true), -1);
    // Set on the parent, so it is found only because the search is recursive.
    KovixPlatform::SetEntryNumber(parent, "USBSpeed", 3);
    EXPECT_EQ(MacUtilities::GetUSBVersion(entry, true), 3);
    // With both keys present, "Device Speed" on the entry wins and the answer changes from 3 to 2.
    KovixPlatform::SetEntryNumber(entry, "Device Speed", 2);
    EXPECT_EQ(MacUtilities::GetUSBVersion(entry, true), 2);
}

// The longest text that converts is 511 bytes. At 512 the result is an empty string, not a
// shortened one.
TEST_F(MacUtilitiesTest, StringsConvertOnlyWhenTheyFit)
{
    const struct
    {
        std::string text;
        std::string expected;
    } cases[] = {{"", ""},
                 {"disk2", "disk2"},
                 {std::string(511, 'x'), std::string(511, 'x')},
                 {std::string(512, 'x'), ""},
                 {std::string(600, 'x'), ""}};
    for (const auto& c : cases) {
        KovixPlatform::SetEntryProperty(entry, "BSD Name", c.text);
        CFStringRef name = MacUtilities::GetBSDName(entry, false);
        // Has to be an ASSERT: going on with a null name would pass it to the conversion, which
        // aborts on null, and to CFRelease.
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(MacUtilities::GetStringFromCFString(name), c.expected) << c.text.size() << " bytes";
        CFRelease(name);
    }
    EXPECT_EQ(MacUtilities::GetPCIPath(entry, true), nullptr);
}

TEST_F(MacUtilitiesTest, SmartCapableServiceAndChild)
{
    // Sits two levels below the entry, so finding it shows that the search goes deeper than direct
    // children.
    io_registry_entry_t grandchild = KovixPlatform::CreateEntry({"TestDisk", "IOService"});
    ASSERT_EQ(KovixPlatform::AttachEntry(grandchild, child), KERN_SUCCESS);
    EXPECT_EQ(MacUtilities::SmartCapableService(entry), 0u);

    KovixPlatform::SetEntryBoolean(grandchild, "SMART Capable", true);
    io_service_t found = MacUtilities::SmartCapableService(entry);
    EXPECT_TRUE(IOObjectIsEqualTo(found, grandchild));
    IOObjectRelease(found);

    // A capable service answers itself, whatever lies below it; the answer is the caller's.
    KovixPlatform::SetEntryBoolean(entry, "SMART Capable", true);
    // The count must rise by one even when the answer is the argument itself; otherwise the
    // caller's release would drop a reference that the fixture still needs.
    const uint32_t before = IOObjectGetUserRetainCount(entry);
    found = MacUtilities::SmartCapableService(entry);
    EXPECT_TRUE(IOObjectIsEqualTo(found, entry));
    EXPECT_EQ(IOObjectGetUserRetainCount(entry), before + 1);
    IOObjectRelease(found);
    IOObjectRelease(grandchild);
}

using MacUtilitiesDeathTest = MacUtilitiesTest;

// googletest runs suites whose names end in DeathTest before the others, which is why the fixture
// has this second name.
TEST_F(MacUtilitiesDeathTest, BrokenInvariantsPrintTheirBlockAndAbort)
{
    // The threadsafe style starts the test program again for each death statement, so SetUp runs
    // in the child process too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block goes to standard output; the death test reads standard error.
    EXPECT_DEATH((dup2(2, 1), MacUtilities::GetServiceIntProperty(entry, "", false)),
                 "\n----- Assertion -----\n\tCondition: !propertyName.empty\\(\\)\n"
                 "\tFile: externals/Utilities/src/IOKitUtilitiesMac\n\tLine: 24\n"
                 "\tMessage: \\*\\*\\*Error:GetServiceTypeRefProperty : invalid property name\n"
                 "---------------------\n");
    // The pattern is searched for within the output, so part of the block is enough. It includes
    // the assertion's source position, so moving that assertion in the implementation means
    // updating the number here.
    EXPECT_DEATH((dup2(2, 1), MacUtilities::GetStringFromCFString(nullptr)),
                 "Condition: str != NULL\n\tFile: externals/Utilities/src/IOKitUtilitiesMac\n\tLine: 499\n"
                 "\tMessage: \\*\\*\\*Error:GetStringFromCFString : CFStringRef str is NULL\n");
}
