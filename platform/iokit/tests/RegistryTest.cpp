/*
 * Checks the user-side registry calls for property search, paths, iteration, class matching and
 * handle counts against a small tree built afresh for each test. SetUp builds the tree detached
 * and joins it to the root as its last step; TearDown takes it out again at the hub, so the shared
 * registry carries nothing of it into the next test. Held owns the fixture's references, while
 * Drain and Matching turn an iterator into a list of paths that can be compared in order. Property
 * searches run from a table of cases, and several other tests reshape the tree by detaching and
 * attaching entries.
 */
#include "TestEntries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <thread>

namespace {

using KovixPlatform::SetEntryProperty;

// Root > Hub > Device@1 > {Media > Partition, Media@2}
class RegistryTest : public testing::Test
{
protected:
    void SetUp() override
    {
        root = Held(IORegistryGetRootEntry(kIOMasterPortDefault));
        hub = MakeEntry({"TestHub", "IOService"}, IO_OBJECT_NULL, "Hub");
        device = MakeEntry({"TestDevice", "IOService"}, hub, "Device", "1");
        media = MakeEntry({"IOMedia", "IOStorage", "IOService"}, device, "Media");
        partition = MakeEntry({"IOMedia", "IOStorage", "IOService"}, media, "Partition");
        second = MakeEntry({"IOMedia", "IOStorage", "IOService"}, device, "Media", "2");
        // Shared sits on both Hub and Device to show which one a search meets first; the other
        // text keys lie only above or only below Device.
        SetEntryProperty(hub, "Shared", std::string("hub"));
        SetEntryProperty(hub, "Only Parent", std::string("hub"));
        SetEntryProperty(device, "Shared", std::string("device"));
        SetEntryProperty(partition, "Only Below", std::string("partition"));
        SetEntryProperty(second, "Only Below", std::string("second"));
        KovixPlatform::SetEntryBoolean(media, "Whole", true);
        // Joining last brings the whole subtree into the registry with one attach. A failure here
        // is fatal, so no test body runs on an unattached tree.
        ASSERT_EQ(KovixPlatform::AttachEntry(hub, root), KERN_SUCCESS);
    }
    void TearDown() override { KovixPlatform::DetachEntry(hub); }

    // These references outlive TearDown, so the handles are still held while the hub is being
    // detached.
    Held root, hub, device, media, partition, second;
};

struct SearchCase
{
    const char* key;
    // Bit 0 asks for recursion and bit 1 turns it towards the parents: 1 descends from the start
    // entry, 3 climbs from it, and 0 looks at that entry alone.
    IOOptionBits options;
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SearchCase. A failing case then reads "Only Parent with options 3" instead of a dump of raw
// bytes.
void PrintTo(const SearchCase& c, std::ostream* out)
{
    *out << c.key << " with options " << c.options;
}

class PropertySearch : public RegistryTest, public testing::WithParamInterface<SearchCase>
{
};

TEST_P(PropertySearch, EntryThenDescendantsOrAncestors)
{
    const SearchCase& c = GetParam();
    CFStringRef key = CFStringCreateWithCString(nullptr, c.key, kCFStringEncodingMacRoman);
    // The search starts at Device, the middle of the tree. "Only Below" with 1 goes Device, Media,
    // Partition and stops there before reaching Media@2; with 3 it goes Device, Hub, root and
    // finds nothing.
    CFTypeRef value = IORegistryEntrySearchCFProperty(device, kIOServicePlane, key, nullptr, c.options);
    EXPECT_EQ(TextProperty(value), c.expected);
    // A search without a hit gives null, which CFRelease does not accept.
    if (value != nullptr)
        CFRelease(value);
    CFRelease(key);
}

INSTANTIATE_TEST_SUITE_P(
    Options, PropertySearch,
    testing::Values(SearchCase{"Shared", 0, "device"}, SearchCase{"Shared", 1, "device"},
                    SearchCase{"Shared", 3, "device"}, SearchCase{"Only Parent", 0, "<none>"},
                    SearchCase{"Only Parent", 1, "<none>"}, SearchCase{"Only Parent", 3, "hub"},
                    // Depth first: the first child's subtree comes before the second child.
                    SearchCase{"Only Below", 0, "<none>"}, SearchCase{"Only Below", 1, "partition"},
                    SearchCase{"Only Below", 3, "<none>"}, SearchCase{"Missing", 3, "<none>"}));

TEST_F(RegistryTest, BooleanPropertiesAreCFBooleans)
{
    CFTypeRef whole = IORegistryEntryCreateCFProperty(media, CFSTR("Whole"), nullptr, 0);
    // Must be fatal, because the calls below would otherwise run on a null reference.
    ASSERT_NE(whole, nullptr);
    // The type is checked as well as the value, since a number property holding 1 would not serve
    // callers that expect a CFBoolean.
    EXPECT_EQ(CFGetTypeID(whole), CFBooleanGetTypeID());
    EXPECT_TRUE(CFBooleanGetValue(static_cast<CFBooleanRef>(whole)));
    CFRelease(whole);
}

TEST_F(RegistryTest, PathsRoundTripAndSurviveADetach)
{
    io_string_t path;
    ASSERT_EQ(IORegistryEntryGetPath(partition, kIOServicePlane, path), KERN_SUCCESS);
    EXPECT_STREQ(path, "IOService:/Hub/Device@1/Media/Partition");
    Held found(IORegistryEntryFromPath(kIOMasterPortDefault, path));
    // Comparing handles, not just names, shows that the path led back to the very same entry.
    EXPECT_EQ(found.get(), partition.get());
    Held second2(IORegistryEntryFromPath(kIOMasterPortDefault, "IOService:/Hub/Device@1/Media@2"));
    EXPECT_EQ(second2.get(), second.get());
    // No Held is needed here: the expected result is the null handle, which carries no reference.
    // The first path names an unused location, the second another plane.
    EXPECT_EQ(IORegistryEntryFromPath(kIOMasterPortDefault, "IOService:/Hub/Device@3"), IO_OBJECT_NULL);
    EXPECT_EQ(IORegistryEntryFromPath(kIOMasterPortDefault, "IODeviceTree:/Hub"), IO_OBJECT_NULL);

    // Only the link between Hub and Device is cut. Partition keeps its own parent, yet no longer
    // counts as attached because the chain above it does not reach the root.
    ASSERT_EQ(KovixPlatform::DetachEntry(device), KERN_SUCCESS);
    EXPECT_FALSE(KovixPlatform::IsEntryAttached(partition));
    // The path is still the full old one, Hub included, although looking that path up now fails.
    ASSERT_EQ(IORegistryEntryGetPath(partition, kIOServicePlane, path), KERN_SUCCESS);
    EXPECT_STREQ(path, "IOService:/Hub/Device@1/Media/Partition");
    EXPECT_EQ(IORegistryEntryFromPath(kIOMasterPortDefault, path), IO_OBJECT_NULL);
    // A removed entry's parents can still be searched, as during a real termination.
    CFTypeRef shared =
        IORegistryEntrySearchCFProperty(partition, kIOServicePlane, CFSTR("Shared"), nullptr, 3);
    // Partition and Media lack the key, so the climb ends at Device, before Hub's value could be
    // seen.
    EXPECT_EQ(TextProperty(shared), "device");
    CFRelease(shared);

    // Partition lies below Device, so this attach has to be refused without disturbing the tree;
    // the attach to Hub that follows must still succeed.
    EXPECT_EQ(KovixPlatform::AttachEntry(device, partition), kIOReturnBadArgument); // a cycle
    ASSERT_EQ(KovixPlatform::AttachEntry(device, hub), KERN_SUCCESS);
    EXPECT_TRUE(KovixPlatform::IsEntryAttached(partition));
    EXPECT_EQ(KovixPlatform::AttachEntry(device, hub), kIOReturnBusy);
}

// Consumes the iterator: its reference is released here, so a caller must not use or release it
// afterwards. The paths come back in iteration order, which lets tests check order and content
// together.
std::vector<std::string> Drain(io_iterator_t iterator)
{
    std::vector<std::string> names;
    while (io_object_t next = IOIteratorNext(iterator)) {
        io_string_t path;
        IORegistryEntryGetPath(next, kIOServicePlane, path);
        names.push_back(path);
        // Each step hands out a reference of its own, and keeping it would upset the tests that
        // count them.
        IOObjectRelease(next);
    }
    IOObjectRelease(iterator);
    return names;
}

TEST_F(RegistryTest, IteratorsListChildrenDescendantsAndParents)
{
    io_iterator_t iterator;
    ASSERT_EQ(IORegistryEntryGetChildIterator(device, kIOServicePlane, &iterator), KERN_SUCCESS);
    EXPECT_EQ(Drain(iterator),
              (std::vector<std::string>{"IOService:/Hub/Device@1/Media", "IOService:/Hub/Device@1/Media@2"}));
    // The variable can be reused because Drain has already released the previous iterator. Neither
    // this walk nor the one above lists Device itself, the entry it starts from.
    ASSERT_EQ(
        IORegistryEntryCreateIterator(device, kIOServicePlane, kIORegistryIterateRecursively, &iterator),
        KERN_SUCCESS);
    EXPECT_EQ(Drain(iterator), (std::vector<std::string>{"IOService:/Hub/Device@1/Media",
                                                         "IOService:/Hub/Device@1/Media/Partition",
                                                         "IOService:/Hub/Device@1/Media@2"}));
    // With the parents flag the same recursion climbs, nearest parent first, and ends with the
    // root, whose path is the bare plane.
    ASSERT_EQ(IORegistryEntryCreateIterator(media, kIOServicePlane,
                                            kIORegistryIterateRecursively | kIORegistryIterateParents,
                                            &iterator),
              KERN_SUCCESS);
    EXPECT_EQ(Drain(iterator),
              (std::vector<std::string>{"IOService:/Hub/Device@1", "IOService:/Hub", "IOService:/"}));

    ASSERT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("IOMedia"), &iterator),
              KERN_SUCCESS);
    EXPECT_EQ(Drain(iterator), (std::vector<std::string>{"IOService:/Hub/Device@1/Media",
                                                         "IOService:/Hub/Device@1/Media/Partition",
                                                         "IOService:/Hub/Device@1/Media@2"}));
    EXPECT_TRUE(IOObjectConformsTo(media, "IOStorage"));
    EXPECT_FALSE(IOObjectConformsTo(media, "TestDevice"));
}

std::vector<std::string> Matching(const char* className)
{
    io_iterator_t iterator = IO_OBJECT_NULL;
    // EXPECT is used because the fatal ASSERT macros can only return from a void function.
    EXPECT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching(className), &iterator),
              KERN_SUCCESS);
    return Drain(iterator);
}

// The class match comes from an index kept as entries join and leave: it must list what a walk
// of the registry would, in the walk's order, whatever the order of the attaches.
TEST_F(RegistryTest, ClassMatchesFollowTheRegistryOrderAsEntriesJoinAndLeave)
{
    Held early = MakeEntry({"TestPort", "IOService"}, IO_OBJECT_NULL, "Early");
    Held late = MakeEntry({"TestPort", "IOService"}, IO_OBJECT_NULL, "Late");
    // Late is not in the registry yet, so LateMedia joins it together with Late, two lines below.
    Held lateMedia = MakeEntry({"IOMedia", "IOStorage", "IOService"}, late, "LateMedia");
    ASSERT_EQ(KovixPlatform::AttachEntry(early, hub), KERN_SUCCESS);
    ASSERT_EQ(KovixPlatform::AttachEntry(late, hub), KERN_SUCCESS);
    // Joins after LateMedia, but lies before it.
    Held earlyMedia = MakeEntry({"IOMedia", "IOStorage", "IOService"}, early, "EarlyMedia");
    EXPECT_EQ(
        Matching("IOMedia"),
        (std::vector<std::string>{"IOService:/Hub/Device@1/Media", "IOService:/Hub/Device@1/Media/Partition",
                                  "IOService:/Hub/Device@1/Media@2", "IOService:/Hub/Early/EarlyMedia",
                                  "IOService:/Hub/Late/LateMedia"}));
    EXPECT_EQ(Matching("IOStorage"), Matching("IOMedia")); // a superclass matches alike
    EXPECT_EQ(Matching("TestPort"),
              (std::vector<std::string>{"IOService:/Hub/Early", "IOService:/Hub/Late"}));
    // Only the root is listed, since the fixtures' class lists do not name this class: a match
    // goes by the names an entry was created with.
    EXPECT_EQ(Matching("IORegistryEntry"), (std::vector<std::string>{"IOService:/"}));
    EXPECT_TRUE(Matching("NoSuchClass").empty());
    // The class list names TestTwice twice, yet the entry must be listed once and be gone after
    // one detach.
    Held twice = MakeEntry({"TestTwice", "TestTwice", "IOService"}, hub, "Twice");
    EXPECT_EQ(Matching("TestTwice"), (std::vector<std::string>{"IOService:/Hub/Twice"}));
    ASSERT_EQ(KovixPlatform::DetachEntry(twice), KERN_SUCCESS);
    EXPECT_TRUE(Matching("TestTwice").empty());

    // Out, then back elsewhere: it leaves the match and comes back under its new path.
    ASSERT_EQ(KovixPlatform::DetachEntry(device), KERN_SUCCESS);
    EXPECT_EQ(Matching("IOMedia"),
              (std::vector<std::string>{"IOService:/Hub/Early/EarlyMedia", "IOService:/Hub/Late/LateMedia"}));
    EXPECT_TRUE(Matching("TestDevice").empty());
    // Device comes back with its subtree intact and is added after LateMedia, the child Late
    // already had, so its media now come last.
    ASSERT_EQ(KovixPlatform::AttachEntry(device, late), KERN_SUCCESS);
    EXPECT_EQ(Matching("IOMedia"),
              (std::vector<std::string>{"IOService:/Hub/Early/EarlyMedia", "IOService:/Hub/Late/LateMedia",
                                        "IOService:/Hub/Late/Device@1/Media",
                                        "IOService:/Hub/Late/Device@1/Media/Partition",
                                        "IOService:/Hub/Late/Device@1/Media@2"}));
    Held moved(IORegistryEntryFromPath(kIOMasterPortDefault, "IOService:/Hub/Late/Device@1/Media/Partition"));
    EXPECT_EQ(moved.get(), partition.get());
}

TEST_F(RegistryTest, HandlesCountUserReferencesAndGoStale)
{
    io_registry_entry_t again = IORegistryEntryFromPath(kIOMasterPortDefault, "IOService:/Hub/Device@1");
    EXPECT_EQ(again, device.get()); // one handle per entry
    // Two references: the one the fixture holds and the one the path lookup just added.
    EXPECT_EQ(IOObjectGetUserRetainCount(device), 2u);
    IOObjectRelease(again);
    EXPECT_EQ(IOObjectGetUserRetainCount(device), 1u);

    // Never attached, so the creator's reference is the only one. The first release ends the
    // entry, and the stale handle is then refused with a count of 0.
    io_registry_entry_t lone = KovixPlatform::CreateEntry({"TestDevice"});
    EXPECT_EQ(IOObjectRelease(lone), KERN_SUCCESS);
    EXPECT_EQ(IOObjectRelease(lone), kIOReturnBadArgument);
    EXPECT_EQ(IOObjectGetUserRetainCount(lone), 0u);
}

// Every vendor command walks the driver instances of all drives at once: a handle that one
// thread holds must stay valid however others take and give back the same handle, also when
// its count falls to 0 and comes back in between.
TEST_F(RegistryTest, AHandleHeldOnOneThreadStaysValidWhileOthersTakeAndGiveItBack)
{
    io_registry_entry_t unheld = KovixPlatform::CreateEntry({"TestRace", "IOService"}, "Race");
    ASSERT_EQ(KovixPlatform::AttachEntry(unheld, hub), KERN_SUCCESS);
    ASSERT_EQ(IOObjectRelease(unheld), KERN_SUCCESS); // only the registry keeps it now
    std::atomic<int> lost{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each round is balanced: the iterator step and the retain add two references, the two
            // releases give them back. The count can thus touch 0 whenever no other thread holds
            // the entry.
            for (int i = 0; i < 2000; ++i) {
                io_iterator_t iterator = IO_OBJECT_NULL;
                IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("TestRace"), &iterator);
                const io_registry_entry_t entry = IOIteratorNext(iterator);
                io_string_t path = "";
                // The chain stops at the first call that fails, so a round adds at most one to the
                // counter. The threads only count; the check is left to the main thread after the
                // joins.
                if (entry == IO_OBJECT_NULL ||
                    IORegistryEntryGetPath(entry, kIOServicePlane, path) != KERN_SUCCESS ||
                    IOObjectRetain(entry) != KERN_SUCCESS || IOObjectRelease(entry) != KERN_SUCCESS ||
                    IOObjectRelease(entry) != KERN_SUCCESS)
                    ++lost;
                IOObjectRelease(iterator);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(lost, 0);
    // After 4 times 2000 balanced rounds no user reference may remain, while the registry must
    // still list the entry.
    EXPECT_EQ(IOObjectGetUserRetainCount(unheld), 0u);
    EXPECT_EQ(Matching("TestRace"), (std::vector<std::string>{"IOService:/Hub/Race"}));
}

} // namespace
