/*
 * Checks getfsstat against a table of two mounted file systems: counting with a null buffer,
 * filling a large or small buffer, and refusing a flag value of 0. The test expects exactly two
 * mounts, so it needs an empty table at the start and unmounts both at the end.
 */
#include <KovixPlatform/Mount.h>
#include <KovixPlatform/MountTable.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(MountTable, GetfsstatCountsThenFillsAsMuchAsFits)
{
    KovixPlatform::MountFileSystem({"/dev/disk2s1", "/Volumes/KOVIX", "hfs", 4096, 1000, 250, 200});
    KovixPlatform::MountFileSystem({"/dev/disk3s1", "/Volumes/OTHER", "msdos", 512, 64, 32, 32});
    const int count = getfsstat(nullptr, 0, MNT_NOWAIT);
    ASSERT_EQ(count, 2);

    std::vector<struct statfs> table(count);
    ASSERT_EQ(getfsstat(table.data(), static_cast<int>(count * sizeof(struct statfs)), MNT_NOWAIT), 2);
    EXPECT_STREQ(table[0].f_mntfromname, "/dev/disk2s1");
    EXPECT_STREQ(table[0].f_mntonname, "/Volumes/KOVIX");
    EXPECT_EQ(table[0].f_blocks, 1000u);
    EXPECT_EQ(table[0].f_bsize, 4096u);
    EXPECT_EQ(table[0].f_bfree, 250u);
    EXPECT_EQ(table[0].f_bavail, 200u);
    // Room for one record gives 1, though two are mounted.
    EXPECT_EQ(getfsstat(table.data(), static_cast<int>(sizeof(struct statfs)), MNT_NOWAIT), 1);

    EXPECT_TRUE(KovixPlatform::UnmountFileSystem("/dev/disk2s1"));
    // The first call removed the entry, so repeating it finds nothing.
    EXPECT_FALSE(KovixPlatform::UnmountFileSystem("/dev/disk2s1"));
    EXPECT_EQ(getfsstat(nullptr, 0, MNT_NOWAIT), 1);
    EXPECT_EQ(getfsstat(nullptr, 0, 0), -1);
    KovixPlatform::UnmountFileSystem("/dev/disk3s1");
}

} // namespace
