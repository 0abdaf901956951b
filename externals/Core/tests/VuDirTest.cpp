/*
 * Checks VuDir on real folders: how it stores paths and how it creates, lists and removes folders.
 * Apart from the path test, each test works in a temporary folder of its own. Results are often
 * checked through a second VuDir or a plain file read, because the calls treat the object's own
 * path differently: create keeps it, a successful createDir moves into the child, and a successful
 * remove moves to the parent.
 */
#include "VuDir.h"
#include "CoreTestSupport.h"
#include "VuFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

using namespace Kovix;

namespace {

std::string Executable()
{
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    // readlink adds no terminating zero and returns -1 on failure, which gives an empty string
    // here.
    return std::string(path, length > 0 ? length : 0);
}

TEST(VuDirPathTest, StoresPathsResolvedAndWithoutATrailingSlash)
{
    // The default first argument is /opt/kovix/bin/daemon, yet the relative paths below land in
    // the folder of the running executable: VuDir does not go by the arguments.
    KovixTest::ScopedApplication application(false);
    const std::string executableFolder = Executable().substr(0, Executable().rfind('/'));
    EXPECT_EQ(VuDir("/x/y/").path(), "/x/y");
    EXPECT_EQ(VuDir("/").path(), "/");
    EXPECT_EQ(VuDir("/x", "y").path(), "/x/y");
    EXPECT_EQ(VuDir("data/").path(), executableFolder + "/data");
    EXPECT_EQ(VuDir().path(), executableFolder);
    EXPECT_EQ(VuDir("/x/y").name(), "y");
    EXPECT_EQ(VuDir("/x").getParentPath(), "/");
}

class VuDirTest : public ::testing::Test
{
protected:
    KovixTest::TemporaryFolder _folder;
};

TEST_F(VuDirTest, CreateMakesEveryMissingFolderAndKeepsThePath)
{
    VuDir folder(_folder.file("a/b/c"));
    EXPECT_FALSE(folder.exists());
    ASSERT_TRUE(folder.create());
    EXPECT_TRUE(folder.exists());
    EXPECT_EQ(folder.path(), _folder.file("a/b/c"));
    // Creating a folder that already exists counts as success.
    EXPECT_TRUE(folder.create());
}

TEST_F(VuDirTest, CreateStopsAtAPathThatIsNoFolder)
{
    KovixTest::WriteFile(_folder.file("plain"), "x");
    VuDir folder(_folder.file("plain/sub/deeper"));
    EXPECT_FALSE(VuDir(_folder.file("plain")).exists()); // a file cannot be entered
    EXPECT_FALSE(folder.create());
    EXPECT_EQ(folder.path(), _folder.file("plain/sub/deeper"));
    EXPECT_FALSE(VuFile(_folder.file("plain/sub/file.log")).create());
    EXPECT_EQ(KovixTest::ReadFile(_folder.file("plain")), "x");
}

TEST_F(VuDirTest, CreateDirMovesIntoTheNewFolder)
{
    VuDir folder(_folder.path());
    // Two levels at once are refused while x is missing, and the object's path stays as it was:
    // the next call still creates x directly below the temporary folder.
    EXPECT_FALSE(folder.createDir("x/y"));
    ASSERT_TRUE(folder.createDir("x"));
    EXPECT_EQ(folder.path(), _folder.file("x"));
    EXPECT_FALSE(VuDir(_folder.file("missing")).createDir("z"));
}

TEST_F(VuDirTest, EntriesTellFoldersFromTheRest)
{
    ASSERT_TRUE(VuDir(_folder.file("sub")).create());
    KovixTest::WriteFile(_folder.file("file"), "x");
    ASSERT_EQ(symlink("/nonexistent", _folder.file("dangling").c_str()), 0);
    std::vector<VuDir::VuEntryInfo> entries = VuDir(_folder.path()).entries();
    // Directory reading promises no order, so the entries are sorted by name before they are
    // indexed.
    std::sort(entries.begin(), entries.end(),
              [](const VuDir::VuEntryInfo& a, const VuDir::VuEntryInfo& b) { return a.name < b.name; });
    // The entries "." and ".." are left out of the list.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "dangling");
    // Type 0 is a folder and 1 anything else, including a link whose target does not exist.
    EXPECT_EQ(entries[0].type, 1);
    EXPECT_EQ(entries[1].name, "file");
    EXPECT_EQ(entries[1].type, 1);
    EXPECT_EQ(entries[2].name, "sub");
    EXPECT_EQ(entries[2].type, 0);
    EXPECT_TRUE(VuDir(_folder.file("missing")).entries().empty());
}

TEST_F(VuDirTest, RemoveTakesTheWholeTreeAndMovesToTheParent)
{
    ASSERT_TRUE(VuDir(_folder.file("top/one/two")).create());
    KovixTest::WriteFile(_folder.file("top/a"), "a");
    KovixTest::WriteFile(_folder.file("top/one/b"), "b");
    KovixTest::WriteFile(_folder.file("top/one/two/c"), "c");
    VuDir top(_folder.file("top"));
    ASSERT_TRUE(top.remove());
    EXPECT_FALSE(VuDir(_folder.file("top")).exists());
    EXPECT_EQ(top.path(), _folder.path());
    EXPECT_FALSE(VuDir(_folder.file("top")).remove());
}

TEST_F(VuDirTest, RemoveDoesNotFollowLinksOutOfTheTree)
{
    ASSERT_TRUE(VuDir(_folder.file("outside")).create());
    KovixTest::WriteFile(_folder.file("outside/precious"), "keep");
    ASSERT_TRUE(VuDir(_folder.file("tree")).create());
    ASSERT_EQ(symlink(_folder.file("outside").c_str(), _folder.file("tree/link").c_str()), 0);
    VuDir tree(_folder.file("tree"));
    ASSERT_TRUE(tree.remove());
    EXPECT_FALSE(VuDir(_folder.file("tree")).exists());
    // The link itself goes with the tree, while the folder it points to keeps its content.
    EXPECT_EQ(KovixTest::ReadFile(_folder.file("outside/precious")), "keep");
}

} // namespace
