/*
 * Checks VuFile from path handling to edits inside an open file. Tables of cases cover joining and
 * splitting paths, and the stream tests change real files in a temporary folder and compare them
 * through an independent read of the same path. Reads, inserts and erases take only ranges that
 * fit the file; a refusal is -1 from calls that return a count and false from the others, and the
 * content stays as it was.
 */
#include "VuFile.h"
#include "CoreTestSupport.h"

#include <gtest/gtest.h>

#include <limits>
#include <sys/stat.h>

using namespace Kovix;
using KovixTest::ReadFile;
using KovixTest::WriteFile;

namespace {

struct JoinCase
{
    const char* a;
    const char* b;
    const char* joined;
};

// GoogleTest finds this function by the argument's type and prints its text for a case instead of
// the raw bytes.
void PrintTo(const JoinCase& c, std::ostream* out)
{
    *out << "'" << c.a << "'+'" << c.b << "'";
}

class SafeConcatenateTest : public ::testing::TestWithParam<JoinCase>
{
};

TEST_P(SafeConcatenateTest, JoinsWithExactlyOneSlash)
{
    EXPECT_EQ(VuFile::SafeConcatenate(GetParam().a, GetParam().b), GetParam().joined);
}

// The first case brings two slashes and the second none; both end with one. An empty part adds no
// slash, so "" and "b" give "b" and not "/b".
INSTANTIATE_TEST_SUITE_P(Cases, SafeConcatenateTest,
                         ::testing::Values(JoinCase{"/a/", "/b", "/a/b"}, JoinCase{"/a", "b", "/a/b"},
                                           JoinCase{"/a/", "b", "/a/b"}, JoinCase{"/a", "/b", "/a/b"},
                                           JoinCase{"", "b", "b"}, JoinCase{"/a", "", "/a"}));

struct SplitCase
{
    const char* path;
    // Keeps its trailing separator, while the parent below drops it, except for the root.
    const char* folder;
    const char* name;
    const char* extension;
    const char* parent;
};

void PrintTo(const SplitCase& c, std::ostream* out)
{
    *out << c.path;
}

class VuFileSplitTest : public ::testing::TestWithParam<SplitCase>
{
};

TEST_P(VuFileSplitTest, SplitsOnEitherSeparator)
{
    VuFile file(GetParam().path);
    EXPECT_EQ(file.path(), GetParam().folder);
    EXPECT_EQ(file.fileName(), GetParam().name);
    EXPECT_EQ(file.extension(), GetParam().extension);
    EXPECT_EQ(file.getParentPath(), GetParam().parent);
}

// The extension starts after the last dot, so a.b.log gives log. Without any separator the folder
// is empty and the parent is the name itself, as "plain" shows.
INSTANTIATE_TEST_SUITE_P(Cases, VuFileSplitTest,
                         ::testing::Values(SplitCase{"/x/y/log.txt", "/x/y/", "log.txt", "txt", "/x/y"},
                                           SplitCase{"/x", "/", "x", "", "/"},
                                           SplitCase{"C:\\logs\\a.b.log", "C:\\logs\\", "a.b.log", "log",
                                                     "C:\\logs"},
                                           SplitCase{"plain", "", "plain", "", "plain"}));

TEST(VuFilePathTest, RelativePathsResolveAgainstTheProgramsFolder)
{
    KovixTest::ScopedApplication application(false, {"/opt/kovix/bin/daemon"});
    // The constructor takes a relative path as it is, while setPath resolves it against the folder
    // of the first argument and drops a trailing slash: "logs/today.log/" becomes
    // /opt/kovix/bin/logs/today.log.
    VuFile file("ignored");
    file.setPath("logs/today.log/");
    EXPECT_EQ(file.fileName(), "today.log");
    EXPECT_EQ(file.getParentPath(), "/opt/kovix/bin/logs");
    file.setPath("/abs/x.log");
    EXPECT_EQ(file.getParentPath(), "/abs");
    EXPECT_EQ(application->name(), "daemon");
}

class VuFileStreamTest : public ::testing::Test
{
protected:
    std::string makeFile(const std::string& name, const std::string& content)
    {
        const std::string path = _folder.file(name);
        WriteFile(path, content);
        return path;
    }
    // The letters step by 31 mod 26 = 5: a, f, k and so on. The second term shifts them by one
    // more at each 1024-byte boundary, so a block that was moved wrongly shows up in the
    // comparison.
    static std::string Pattern(size_t size)
    {
        std::string text(size, '\0');
        for (size_t i = 0; i < size; ++i)
            text[i] = static_cast<char>('a' + (i * 31 + i / 1024) % 26);
        return text;
    }

    KovixTest::TemporaryFolder _folder;
};

TEST_F(VuFileStreamTest, OpenNeverCreatesAndRefusesASecondStream)
{
    VuFile missing(_folder.file("missing"));
    EXPECT_FALSE(missing.open(VuFileModeRead));
    EXPECT_FALSE(missing.exists());

    VuFile file(makeFile("present", "abc"));
    // 5 is no mode that open accepts. The refusal leaves no stream behind, as the next open
    // succeeds.
    EXPECT_FALSE(file.open(static_cast<VuFileMode>(5)));
    ASSERT_TRUE(file.open(VuFileModeBinaryReadWrite));
    EXPECT_EQ(file.getFileMode(), VuFileModeBinaryReadWrite);
    EXPECT_FALSE(file.open(VuFileModeRead));
    EXPECT_FALSE(file.removeFile()); // not while a stream is open
    file.close();
    EXPECT_EQ(file.getFileMode(), VuFileModeClosed);
    EXPECT_TRUE(file.removeFile());
    EXPECT_FALSE(file.exists());
}

TEST_F(VuFileStreamTest, ReadStaysInsideTheFile)
{
    const std::string content = Pattern(100);
    VuFile file(makeFile("hundred", content));
    ASSERT_TRUE(file.open(VuFileModeBinaryRead));
    char buffer[16];
    // 95 + 10 passes the end at 100. The read is refused as a whole and not cut to the 5 bytes
    // that are there.
    EXPECT_EQ(file.read(buffer, 10, 95), -1);
    EXPECT_EQ(file.read(buffer, 10, 100), -1);
    EXPECT_EQ(file.read(buffer, 0, 0), -1);
    EXPECT_EQ(file.read(buffer, 1, -2), -1);
    // 90 + 10 ends exactly at 100, which still fits.
    ASSERT_EQ(file.read(buffer, 10, 90), 10);
    EXPECT_EQ(std::string(buffer, 10), content.substr(90));
    EXPECT_TRUE(file.atEnd());
    // The position just behind the last byte is allowed, one further is not.
    EXPECT_TRUE(file.setPos(100));
    EXPECT_FALSE(file.setPos(101));
}

TEST_F(VuFileStreamTest, WriteAppendsOrOverwritesAndSizeCountsIt)
{
    VuFile file(makeFile("write", "0123456789"));
    ASSERT_TRUE(file.open(VuFileModeBinaryReadWrite));
    // Offset -1 appends, so 10 bytes become 12. The next write replaces the "34" at offset 3
    // without changing the size.
    EXPECT_EQ(file.write("ab", 2, -1), 2);
    EXPECT_EQ(file.write("XY", 2, 3), 2);
    EXPECT_EQ(file.write("", 0, 0), -1);
    EXPECT_EQ(file.size(), 12);
    char buffer[12];
    ASSERT_EQ(file.read(buffer, 12, 0), 12);
    EXPECT_EQ(std::string(buffer, 12), "012XY56789ab");
    EXPECT_TRUE(file.resize(4));
    EXPECT_EQ(file.size(), 4);
    EXPECT_FALSE(file.resize(-1));
}

TEST_F(VuFileStreamTest, InsertThenEraseRestoresTheFile)
{
    // Sizes around the 1024-byte blocks in which bytes are moved.
    for (size_t size : {5000u, 1024u, 2048u, 1u}) {
        const std::string content = Pattern(size);
        const std::string path = makeFile("edit" + std::to_string(size), content);
        VuFile file(path);
        ASSERT_TRUE(file.open(VuFileModeBinaryReadWrite));
        // For 5000 bytes these are 0 and 2500, which leaves full blocks and a remainder to move.
        // For a size of 1 both offsets are 0.
        for (long offset : {0L, static_cast<long>(size) / 2}) {
            ASSERT_EQ(file.insert(offset, "XYZ", 3), 3) << size;
            // The stream may still buffer the insert, and ReadFile opens the path on its own, so
            // it needs the flush to see the bytes.
            file.flush();
            EXPECT_EQ(ReadFile(path), content.substr(0, offset) + "XYZ" + content.substr(offset)) << size;
            ASSERT_TRUE(file.erase(offset, 3)) << size;
            EXPECT_EQ(ReadFile(path), content) << size;
        }
    }
}

TEST_F(VuFileStreamTest, EditsOutsideTheFileAreRefused)
{
    const std::string content = Pattern(100);
    const std::string path = makeFile("edges", content);
    VuFile file(path);
    EXPECT_EQ(file.insert(0, "x", 1), -1); // no stream
    ASSERT_TRUE(file.open(VuFileModeBinaryReadWrite));
    // An offset equal to the size is refused: insert does not append, which is what write with -1
    // does.
    EXPECT_EQ(file.insert(100, "x", 1), -1);
    EXPECT_EQ(file.insert(-1, "x", 1), -1);
    // 90 + 10 equals the size. Erase does not cut off the tail; resize does that.
    EXPECT_FALSE(file.erase(90, 10)); // reaches the end
    EXPECT_FALSE(file.erase(100, 1));
    EXPECT_FALSE(file.erase(0, 0));
    // Ranges whose end lies past what a size can count.
    char buffer[16];
    // 10 plus the largest long does not fit in a long, so a plain comparison of the sum with the
    // size would not catch these.
    EXPECT_FALSE(file.erase(10, std::numeric_limits<long>::max()));
    EXPECT_EQ(file.read(buffer, std::numeric_limits<long>::max(), 10), -1);
    EXPECT_EQ(file.insert(10, "x", std::numeric_limits<long>::max()), -1);
    EXPECT_EQ(ReadFile(path), content);
}

TEST_F(VuFileStreamTest, CreateMakesTheMissingFolderChain)
{
    const std::string path = _folder.file("one/two/three/file.log");
    VuFile file(path);
    ASSERT_TRUE(file.create());
    EXPECT_TRUE(file.exists());
    EXPECT_EQ(file.size(), 0);
    struct stat status;
    ASSERT_EQ(stat(_folder.file("one/two").c_str(), &status), 0);
    // The umask can be read only by setting it, so it is set to 0 and put straight back. With a
    // mask of 077, for example, the folders should have mode 0700.
    EXPECT_EQ(
        status.st_mode & 0777, 0755u & ~[] {
            mode_t mask = umask(0);
            umask(mask);
            return mask;
        }());
    EXPECT_TRUE(file.create()); // already there
}

TEST_F(VuFileStreamTest, TimesAreReadAndSet)
{
    VuFile file(makeFile("times", "x"));
    ASSERT_TRUE(file.setLastModifiedTime(1000000));
    ASSERT_TRUE(file.setLastAccessedTime(2000000));
    long modified = 0, accessed = 0;
    // Both times are read after both were set, which shows that setting one leaves the other
    // alone.
    ASSERT_TRUE(file.lastModifiedTime(modified));
    ASSERT_TRUE(file.lastAccessedTime(accessed));
    EXPECT_EQ(modified, 1000000);
    EXPECT_EQ(accessed, 2000000);
    VuFile missing(_folder.file("none"));
    EXPECT_FALSE(missing.lastModifiedTime(modified));
    EXPECT_FALSE(missing.setLastModifiedTime(modified));
}

} // namespace
