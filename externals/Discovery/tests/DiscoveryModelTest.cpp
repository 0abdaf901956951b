// The rules of the drive, disk and partition model: identities, merges and references.
#include <gtest/gtest.h>

#include "VuDeviceDiskObject.h"
#include "VuDisk.h"
#include "VuVolumePartitionObject.h"

using namespace Kovix;

namespace {

// Holds one extra reference so that a test can see whether the model released its own.
struct Watched
{
    // The watcher's own reference is part of every count it reports: 2 means one other holder, 1
    // means the model has let go.
    explicit Watched(VuObject* object) : object(object) { object->retain(); }
    // Runs at the end of the test's scope, after the explicit releases, and may then free the
    // object.
    ~Watched() { object->release(); }
    unsigned long long references() const { return object->referenceCount(); }
    VuObject* object;
};

// The caller owns the returned reference. Two drives made with the same arguments have equal
// records and paths, so merging one into the other reports no change until a test edits one of
// them.
VuDeviceDiskObject* NewUSBDrive(const std::string& serial, const std::string& path,
                                const std::string& name = "duvo")
{
    auto* drive = new VuDeviceDiskObject(serial);
    // Creates the record for the interface; the cast below is valid only because both name USB.
    drive->initDeviceData(VuDeviceInterfaceUSB);
    drive->setEntryPoint(path);
    auto* record = static_cast<VuDeviceDiskDataUSB*>(drive->data());
    record->vendorID = 0x3A5C;
    record->productID = 0x5A04;
    record->productName = name;
    record->usbVersion = "3";
    return drive;
}

// The caller owns the reference until addDisk() accepts the disk, which takes it over. That is why
// tests can pass NewDisk() straight to addDisk() without a release.
VuDisk* NewDisk(const std::string& path, const std::string& bsdName, uint64_t capacity = 1000)
{
    auto* disk = new VuDisk();
    disk->setEntryPoint(path);
    disk->setBSDName(bsdName);
    disk->setCapacity(capacity);
    return disk;
}

// The name serves as serial and BSD name alike. Unlike addDisk(), updateVolume() leaves this
// reference with the caller, since the disk's table lists a copy.
VuVolumePartitionObject* NewPartition(const std::string& bsdName, uint64_t total, uint64_t used,
                                      const std::string& mountPoint = "/Volumes/KOVIX")
{
    auto* partition = new VuVolumePartitionObject(bsdName);
    partition->setBSDName(bsdName);
    partition->setSizes(total, used);
    partition->setPath(mountPoint);
    return partition;
}

// Gives a distinct address for each index from 0 to 3, for tests that only store and compare
// provider pointers. No provider object lies behind it, so nothing may be called through it.
VuDiscoveryProvider* FakeProvider(int index)
{
    // Static, so the same index yields the same address on every call; the duplicate tests depend
    // on that.
    static char slots[4];
    return reinterpret_cast<VuDiscoveryProvider*>(&slots[index]);
}

} // namespace

TEST(DiscoveryObject, SerialsAreStoredAndComparedUpperCased)
{
    const struct
    {
        const char* given;
        const char* stored;
    } cases[] = {{"kvxdv0000001", "KVXDV0000001"},
                 {"a4b5c00000abcde", "A4B5C00000ABCDE"},
                 {"a-b_c.9 z", "A-B_C.9 Z"},
                 {"", ""}};
    for (const auto& c : cases) {
        // One drive gets the raw serial and the other the stored form, which must pass through
        // unchanged. Digits, punctuation and blanks stay as they are, and an empty serial stays
        // empty.
        VuDeviceDiskObject lower(c.given);
        VuDeviceDiskObject upper(c.stored);
        VuVolumePartitionObject partition(c.given);
        EXPECT_EQ(lower.serial(), c.stored);
        EXPECT_EQ(partition.serial(), c.stored);
        EXPECT_TRUE(lower == upper) << c.given;
    }
}

TEST(DiscoveryObject, IdentityRulesOfDrives)
{
    // Every case below is compared with this drive, so it is released only at the end of the test.
    VuDeviceDiskObject* base = NewUSBDrive("S1", "IOService:/a/b");
    const struct
    {
        const char* name;
        VuDeviceDiskObject* other;
        bool same;       // operator==: serial and type
        bool equal;      // isEqual: also entry path and interface
        bool sameDevice; // isSameDevice: serial, type and interface
    } cases[] = {
        {"identical", NewUSBDrive("s1", "IOService:/a/b"), true, true, true},
        {"other path", NewUSBDrive("S1", "IOService:/a/c"), true, false, true},
        {"removal report without path", NewUSBDrive("S1", ""), true, false, true},
        {"other serial", NewUSBDrive("S2", "IOService:/a/b"), false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(*base == *c.other, c.same) << c.name;
        // The three comparisons differ in strictness: a changed path fails only isEqual(), while
        // another serial fails all three.
        EXPECT_EQ(base->isEqual(c.other), c.equal) << c.name;
        EXPECT_EQ(base->isSameDevice(c.other), c.sameDevice) << c.name;
        c.other->release();
    }

    // Serial and path equal those of base, so the bus alone decides the two refusals below.
    auto* fireWire = new VuDeviceDiskObject("S1");
    fireWire->initDeviceData(VuDeviceInterfaceFireWire);
    fireWire->setEntryPoint("IOService:/a/b");
    EXPECT_TRUE(*base == *fireWire);
    EXPECT_FALSE(base->isEqual(fireWire));
    EXPECT_FALSE(base->isSameDevice(fireWire));

    // A partition with the drive's serial is another object type.
    VuVolumePartitionObject partition("S1");
    EXPECT_FALSE(*base == partition);
    EXPECT_FALSE(base->isEqual(&partition));
    EXPECT_FALSE(base->isSameDevice(&partition));
    EXPECT_FALSE(base->isSameDevice(nullptr));
    EXPECT_EQ(base->type(), 1u);
    // The qualified call runs the base class's version, whatever the partition class declares
    // under that name.
    EXPECT_EQ(partition.VuDiscoveryObject::type(), 0u);
    fireWire->release();
    base->release();
}

TEST(DiscoveryObject, ProvidersAndCopies)
{
    VuDeviceDiskObject* drive = NewUSBDrive("S1", "IOService:/a");
    drive->addProvider(FakeProvider(0));
    drive->addProvider(FakeProvider(0));
    drive->addProvider(FakeProvider(1));
    drive->addProvider(nullptr);
    // Four calls leave two entries: the repeated provider and the null are not added.
    EXPECT_EQ(drive->getProviders().size(), 2u);
    // The return value is the number of providers left, so removing one that was never added gives
    // 2.
    EXPECT_EQ(drive->removeProvider(FakeProvider(2)), 2u);
    // Null gives 0 although nothing is removed; the count of 2 checked further down shows the list
    // is untouched.
    EXPECT_EQ(drive->removeProvider(nullptr), 0u);

    // A merge of another type changes nothing, the providers included.
    VuVolumePartitionObject* partition = NewPartition("disk2s1", 10, 5);
    EXPECT_FALSE(drive->updateFromObject(partition));
    EXPECT_EQ(drive->serial(), "S1");
    EXPECT_EQ(drive->getProviders().size(), 2u);
    // Qualified calls test the middle class's merge by itself: it accepts a drive, even the same
    // one, and refuses a partition.
    EXPECT_TRUE(drive->VuDeviceObject::updateFromObject(drive));
    EXPECT_FALSE(drive->VuDeviceObject::updateFromObject(partition));

    // The drive's copy takes the source's providers; the partition's copy appends them.
    auto* driveCopy = static_cast<VuDeviceDiskObject*>(drive->getCopy());
    EXPECT_EQ(driveCopy->getProviders(), drive->getProviders());
    // A copy starts with a single reference, which the caller must release.
    EXPECT_EQ(driveCopy->referenceCount(), 1u);
    partition->addProvider(FakeProvider(3));
    auto* partitionCopy = static_cast<VuVolumePartitionObject*>(partition->getCopy());
    // The copy already has the one provider, so the merge on the next line adds the same pointer
    // again and the count becomes 2.
    EXPECT_EQ(partitionCopy->getProviders().size(), 1u);
    partitionCopy->updateFromObject(partition);
    EXPECT_EQ(partitionCopy->getProviders().size(), 2u) << "partition merges append without a duplicate test";

    EXPECT_EQ(drive->removeProvider(FakeProvider(0)), 1u);
    partitionCopy->release();
    driveCopy->release();
    partition->release();
    drive->release();
}

TEST(DriveMerge, ReportsExactlyTheChangesThatCount)
{
    const struct
    {
        const char* name;
        void (*edit)(VuDeviceDiskObject* report);
        bool changed;
    } cases[] = {
        {"nothing", [](VuDeviceDiskObject*) {}, false},
        {"product name",
         [](VuDeviceDiskObject* r) { static_cast<VuDeviceDiskDataUSB*>(r->data())->productName = "x"; },
         true},
        {"USB version",
         [](VuDeviceDiskObject* r) { static_cast<VuDeviceDiskDataUSB*>(r->data())->usbVersion = "2"; }, true},
        {"entry path", [](VuDeviceDiskObject* r) { r->setEntryPoint("IOService:/other"); }, true},
        {"capacity of a listed disk", [](VuDeviceDiskObject* r) { r->listDisks()[0]->setCapacity(5); },
         false},
        {"a disk more", [](VuDeviceDiskObject* r) { r->addDisk(NewDisk("IOService:/a/d2", "disk3")); }, true},
        {"no disk",
         [](VuDeviceDiskObject* r) {
             // removeDisk() hands the list's reference back to its caller, so the edit has to
             // release it.
             VuDisk* disk = r->listDisks()[0];
             r->removeDisk(disk);
             disk->release();
         },
         true},
    };
    for (const auto& c : cases) {
        // Both drives are built anew for each case and agree in everything until the edit, so the
        // result of the merge depends on that edit alone.
        VuDeviceDiskObject* held = NewUSBDrive("S1", "IOService:/a");
        held->addDisk(NewDisk("IOService:/a/d1", "disk2"));
        VuDeviceDiskObject* report = NewUSBDrive("S1", "IOService:/a");
        report->addDisk(NewDisk("IOService:/a/d1", "disk2"));
        VuDisk* reportDisk = report->listDisks()[0];
        // Keeps the disk alive through the "no disk" edit, which gives up the report's reference
        // to it.
        reportDisk->retain();
        c.edit(report);
        // A false result does not mean that nothing was copied: in the capacity case the held disk
        // goes from 1000 to 5 and the merge still returns false.
        EXPECT_EQ(held->updateFromObject(report), c.changed) << c.name;
        // Whatever the change mark, the copy now reads as the report.
        EXPECT_EQ(held->entryPoint(), report->entryPoint()) << c.name;
        EXPECT_EQ(static_cast<VuDeviceDiskDataUSB*>(held->data())->productName,
                  static_cast<VuDeviceDiskDataUSB*>(report->data())->productName);
        // An assertion that stops the test, because the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(held->listDisks().size(), report->listDisks().size()) << c.name;
        for (size_t i = 0; i < held->listDisks().size(); ++i) {
            EXPECT_NE(held->listDisks()[i], report->listDisks()[i]) << "the copy keeps disks of its own";
            EXPECT_EQ(held->listDisks()[i]->capacity(), report->listDisks()[i]->capacity()) << c.name;
        }
        reportDisk->release();
        report->release();
        held->release();
    }
}

TEST(DriveMerge, ReleasesTheDisksTheReportLacks)
{
    VuDeviceDiskObject* held = NewUSBDrive("S1", "IOService:/a");
    VuDisk* first = NewDisk("IOService:/a/d1", "disk2");
    VuDisk* second = NewDisk("IOService:/a/d2", "disk3");
    held->addDisk(first);
    held->addDisk(second);
    Watched firstWatch(first), secondWatch(second);
    // One reference is the watcher's and one the drive's: addDisk() took over the caller's instead
    // of adding another.
    EXPECT_EQ(firstWatch.references(), 2u);

    VuDeviceDiskObject* report = NewUSBDrive("S1", "IOService:/a");
    // Disks are matched by entry path. The report names only d2, so d1 is dropped and its count
    // falls to 1, while d2 stays the same object and its capacity goes from 1000 to 7.
    report->addDisk(NewDisk("IOService:/a/d2", "disk3", 7));
    EXPECT_TRUE(held->updateFromObject(report));
    EXPECT_EQ(firstWatch.references(), 1u) << "the dropped disk is released";
    EXPECT_EQ(secondWatch.references(), 2u) << "the kept disk is updated in place";
    EXPECT_EQ(second->capacity(), 7u);

    // A report without disks is taken at its word and empties the list; it is not read as "disks
    // unknown".
    VuDeviceDiskObject* empty = NewUSBDrive("S1", "IOService:/a");
    EXPECT_TRUE(held->updateFromObject(empty));
    EXPECT_TRUE(held->listDisks().empty());
    EXPECT_EQ(secondWatch.references(), 1u);

    // Merging a drive with itself reports a change and keeps everything.
    report->retain();
    // A separate but identical report would return false; only the merge with itself returns true.
    // The disk must survive it, although source and target are one list.
    EXPECT_TRUE(report->updateFromObject(report));
    EXPECT_EQ(report->listDisks().size(), 1u);
    report->release();

    empty->release();
    report->release();
    held->release();
}

TEST(DriveMerge, ARecordOfAnotherBusIsNeverReadAsThisOne)
{
    VuDeviceDiskObject* held = NewUSBDrive("S1", "IOService:/a");
    auto* report = new VuDeviceDiskObject("S1");
    report->initDeviceData(VuDeviceInterfaceFireWire);
    report->setEntryPoint("IOService:/a");
    auto* fireWire = static_cast<VuDeviceDiskDataFireWire*>(report->data());
    // productID is left unset here so that the test can tell a replaced record from one merged
    // field by field.
    fireWire->vendorID = 0x4B5C;
    fireWire->productName = "Kovix Quillo";
    fireWire->vendorName = "Kovix";

    EXPECT_TRUE(held->updateFromObject(report));
    // Checked before the cast: with the interface still USB, the record would be read as the wrong
    // type.
    ASSERT_EQ(held->devInterface(), VuDeviceInterfaceFireWire);
    auto* record = static_cast<VuDeviceDiskDataFireWire*>(held->data());
    EXPECT_EQ(record->vendorID, 0x4B5C);
    // The held USB record had 0x5A04 here. A 0 shows that the whole record was replaced and
    // nothing of the old one remains.
    EXPECT_EQ(record->productID, 0);
    EXPECT_EQ(record->productName, "Kovix Quillo");
    // The first merge brought over record, interface and path, so repeating it finds no
    // difference.
    EXPECT_FALSE(held->updateFromObject(report));

    // Assignment keeps record and interface together as well.
    VuDeviceDiskObject* usb = NewUSBDrive("S1", "IOService:/a", "usb name");
    *held = *usb;
    ASSERT_EQ(held->devInterface(), VuDeviceInterfaceUSB);
    EXPECT_EQ(static_cast<VuDeviceDiskDataUSB*>(held->data())->productName, "usb name");

    // A report without a record leaves the record alone.
    VuDeviceDiskObject bare("S1");
    // The path is set to the held drive's, because a differing path would count as a change by
    // itself and hide what the missing record does.
    bare.setEntryPoint("IOService:/a");
    EXPECT_FALSE(held->updateFromObject(&bare));
    EXPECT_EQ(held->devInterface(), VuDeviceInterfaceUSB);
    usb->release();
    report->release();
    held->release();
}

TEST(DriveDisks, FilingByEntryPath)
{
    VuDeviceDiskObject* drive = NewUSBDrive("S1", "IOService:/a/b");
    VuDisk* inside = NewDisk("IOService:/a/b/c/media", "disk2");
    VuDisk* outside = NewDisk("IOService:/a/x/media", "disk3");
    VuDisk* noPath = NewDisk("", "disk4");
    // On a match the result is the length of the drive's path, here 14 characters; 0 means the
    // disk does not belong to the drive.
    EXPECT_EQ(drive->containsDiskSize(inside), std::string("IOService:/a/b").size());
    EXPECT_EQ(drive->containsDiskSize(outside), 0u);
    EXPECT_EQ(drive->containsDiskSize(noPath), 0u);
    // The drive's path must end at a step of the disk's: "b" does not hold the disk of "b1".
    const struct
    {
        const char* diskPath;
        size_t expected;
    } steps[] = {
        {"IOService:/a/b", std::string("IOService:/a/b").size()},
        {"IOService:/a/b1/c/media", 0},
        {"IOService:/a/bc", 0},
    };
    for (const auto& step : steps) {
        VuDisk* disk = NewDisk(step.diskPath, "disk5");
        // The first case shows that an equal path counts as a match. In the other two the drive's
        // path is a plain text prefix, but the next character is not a slash, so the result is 0.
        EXPECT_EQ(drive->containsDiskSize(disk), step.expected) << step.diskPath;
        disk->release();
    }
    VuDeviceDiskObject noPathDrive("S2");
    // An empty path is a prefix of every string, yet it claims no disk.
    EXPECT_EQ(noPathDrive.containsDiskSize(inside), 0u);

    EXPECT_TRUE(drive->addDisk(inside));
    // Same path with another BSD name: the path alone makes it the same disk. The refused twin
    // stays the caller's to release.
    VuDisk* twin = NewDisk("IOService:/a/b/c/media", "disk9");
    EXPECT_FALSE(drive->addDisk(twin));
    // The lookup returns the disk that is listed, not the one it was asked with.
    EXPECT_EQ(drive->hasDisk(twin), inside);
    EXPECT_EQ(drive->hasDisk(outside), nullptr);
    EXPECT_EQ(drive->listDisks().size(), 1u);
    // The twin only serves as a key: the disk taken out is the listed one, and its reference
    // returns to the test. The second call finds nothing.
    EXPECT_TRUE(drive->removeDisk(twin));
    EXPECT_FALSE(drive->removeDisk(twin));
    inside->release(); // its reference passed back with removeDisk
    twin->release();
    outside->release();
    noPath->release();
    drive->release();
}

TEST(DiskPartitions, ADiskTakesThePartitionsItsNameBegins)
{
    const struct
    {
        const char* disk;
        const char* partition;
        bool taken;
    } cases[] = {{"disk2", "disk2s1", true},   {"disk2", "disk2s2", true}, {"disk2", "disk3s1", false},
                 {"disk2", "disk", false},     {"", "disk2s1", false},     {"disk2", "disk2", true},
                 {"disk1", "disk10s1", false}, {"disk1", "disk1s10", true}};
    for (const auto& c : cases) {
        VuDisk* disk = NewDisk("IOService:/m", c.disk);
        VuVolumePartitionObject* partition = NewPartition(c.partition, 10, 1);
        // A common beginning is not enough: "disk1" takes "disk1s10" but not "disk10s1", where a
        // digit follows the name. A partition named exactly like the disk is taken, and a disk
        // without a name takes none.
        EXPECT_EQ(disk->updateVolume(partition), c.taken) << c.disk << " " << c.partition;
        EXPECT_EQ(disk->partitionTable()->listPartitions().size(), c.taken ? 1u : 0u);
        partition->release();
        disk->release();
    }
}

TEST(DiskPartitions, RepeatsMergeAndRemovalsRelease)
{
    VuDisk* disk = NewDisk("IOService:/m", "disk2");
    VuVolumePartitionObject* first = NewPartition("disk2s1", 1000, 400, "/Volumes/A");
    VuVolumePartitionObject* again = NewPartition("disk2s1", 2000, 500, "/Volumes/B");
    EXPECT_TRUE(disk->updateVolume(first));
    // The second report has the same name, so it merges into the listed copy: the sizes go from
    // 1000 to 2000 and from 400 to 500, with no second entry.
    EXPECT_TRUE(disk->updateVolume(again));
    auto listed = disk->partitionTable()->listPartitions();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_NE(listed.front(), first) << "the table lists a copy";
    EXPECT_EQ(listed.front()->totalSize(), 2000u);
    EXPECT_EQ(listed.front()->path(), "/Volumes/A") << "a merge keeps the mount point";
    // The listed copy points back to its disk, and only once although the disk was updated twice.
    ASSERT_EQ(listed.front()->listDisks().size(), 1u);
    EXPECT_EQ(listed.front()->listDisks()[0], disk);

    // Watching starts before the removal, since the pointer in the local list holds no reference
    // and would otherwise dangle afterwards.
    Watched copy(listed.front());
    // The argument was never in the table itself; it only identifies the copy to remove. A count
    // of 1 then shows that the table released it.
    EXPECT_TRUE(disk->removeVolume(again));
    EXPECT_EQ(copy.references(), 1u);
    EXPECT_FALSE(disk->removeVolume(again));
    again->release();
    first->release();
    disk->release();
}

TEST(DiskPartitions, CopiedDisksShareTheirPartitions)
{
    VuDeviceDiskObject* drive = NewUSBDrive("S1", "IOService:/a");
    drive->addDisk(NewDisk("IOService:/a/m1", "disk2"));
    drive->addDisk(NewDisk("IOService:/a/m2", "disk3"));
    VuVolumePartitionObject* p1 = NewPartition("disk2s1", 1000, 400);
    VuVolumePartitionObject* p2 = NewPartition("disk3s1", 500, 500);
    VuVolumePartitionObject* stray = NewPartition("disk7s1", 1, 1);
    EXPECT_TRUE(drive->updateVolume(p1));
    EXPECT_TRUE(drive->updateVolume(p2));
    // No disk of this drive has a name that begins "disk7s1", so the drive refuses the partition.
    EXPECT_FALSE(drive->updateVolume(stray));

    // Starting at 1 shows that the sums are assigned and not added to what the caller passed: the
    // results are 1000 + 500 = 1500 and 400 + 500 = 900, not 1501 and 901. Free is the difference,
    // 600.
    uint64_t total = 1, used = 1, free = 1;
    drive->getInfosSize(total, used, free);
    EXPECT_EQ(total, 1500u);
    EXPECT_EQ(used, 900u);
    EXPECT_EQ(free, 600u);

    VuDeviceDiskObject* copy = static_cast<VuDeviceDiskObject*>(drive->getCopy());
    // The copied drive has disks of its own, but their tables list the same partition objects, so
    // a change to a partition through one drive is seen through the other.
    VuVolumePartitionObject* shared = copy->listDisks()[0]->partitionTable()->listPartitions().front();
    EXPECT_EQ(shared, drive->listDisks()[0]->partitionTable()->listPartitions().front());
    Watched watch(shared);
    // The original's table, the copy's table and the watcher hold one reference each.
    EXPECT_EQ(watch.references(), 3u);
    drive->release();
    EXPECT_EQ(watch.references(), 2u) << "the copy's table still holds it";
    // The sums no longer depend on the original drive, which has been released.
    copy->getInfosSize(total, used, free);
    EXPECT_EQ(total, 1500u);
    copy->release();
    EXPECT_EQ(watch.references(), 1u);
    stray->release();
    p2->release();
    p1->release();
}

TEST(DiskPartitions, EjectNeedsABSDName)
{
    VuDisk disk;
    // The disk was never given a name, so the call returns false; the state reads 2 afterwards.
    EXPECT_FALSE(disk.eject());
    EXPECT_EQ(disk.state(), 2u);
}
