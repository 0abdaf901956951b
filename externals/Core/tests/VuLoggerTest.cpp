/*
 * Checks the text of log lines and where they end up: console, file, both or nowhere. The logger
 * queues its lines on the application's main loop, so the tests drain that loop before they look
 * at any output. The helpers check the shape of the time prefix and strip it, which leaves source,
 * level and message to compare. The trimming of an oversized file is different: the logger's
 * constructor does it at once, before any queued line is written.
 */
#include "VuLogger.h"
#include "CoreTestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace Kovix;
using KovixTest::ReadFile;

namespace {

// The types are bits. Joining two of them gives an int, hence the cast, and no bit at all means no
// output.
const VuLoggerType kBoth = static_cast<VuLoggerType>(VuLoggerTypeConsole | VuLoggerTypeFile);
const VuLoggerType kSilent = static_cast<VuLoggerType>(0);

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The part after the time prefix.
std::string Body(const std::string& line)
{
    // '9' stands for any digit.
    static const std::string shape = "99/99/9999, 99:99:99:999 : ";
    bool matches = line.size() >= shape.size();
    // Only the shape is checked, not whether the date exists. The cast is needed because isdigit
    // is undefined for negative char values. A line that doesn't match comes back with a marker,
    // so the caller's comparison fails and shows it.
    for (size_t i = 0; matches && i < shape.size(); ++i)
        matches =
            shape[i] == '9' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    return matches ? line.substr(shape.size()) : "<no time prefix> " + line;
}

std::vector<std::string> Bodies(const std::string& text)
{
    std::vector<std::string> bodies;
    for (const std::string& line : Lines(text))
        bodies.push_back(Body(line));
    return bodies;
}

class VuLoggerTest : public ::testing::Test
{
protected:
    VuLogger* logger() { return _application->logger(); }
    void drain() { KovixTest::Drain(_application->mainThread()); }

    // Declared before the application and so destroyed after it: the folder is still there while
    // the application ends.
    KovixTest::TemporaryFolder _folder;
    KovixTest::ScopedApplication _application;
};

TEST(VuLoggerDateTest, FieldsAreZeroPadded)
{
    // tm counts months from 0 and years from 1900, so 2 and 126 stand for 03 and 2026.
    tm local = {};
    local.tm_mday = 7;
    local.tm_mon = 2;
    local.tm_year = 126;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 3;
    EXPECT_EQ(VuLogger::DatePrefix(local, 42), "07/03/2026, 09:05:03:042 : ");
    local.tm_mday = 31;
    local.tm_mon = 11;
    local.tm_hour = 23;
    local.tm_min = 59;
    local.tm_sec = 59;
    EXPECT_EQ(VuLogger::DatePrefix(local, 999), "31/12/2026, 23:59:59:999 : ");
}

TEST_F(VuLoggerTest, InfoPriorityDropsDebugLines)
{
    drain(); // the constructor's own line
    testing::internal::CaptureStdout();
    logger()->debug("hidden", "Test::debug");
    logger()->info("one", "Test::info");
    logger()->warning("two", "Test::warning");
    logger()->error("three", "Test::error");
    drain();
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Bodies(output),
              (std::vector<std::string>{"Test::info INFO : one", "Test::warning WARNING : two",
                                        "Test::error ERROR : three"}));
}

TEST_F(VuLoggerTest, SetTypeStartsTheFileAndSilenceStopsEverything)
{
    const std::string path = _folder.file("logs/kovix.log"); // folder missing: no file
    const std::string existing = _folder.file("kovix.log");
    // The logger doesn't create missing folders, so this leaves no file and later calls still
    // work.
    logger()->setType(kBoth, path);
    drain();
    EXPECT_EQ(access(path.c_str(), F_OK), -1);

    testing::internal::CaptureStdout();
    logger()->setType(kBoth, existing);
    logger()->info("to both", "Test::run");
    // Drained before the switch to silence, so that both lines have been written under the earlier
    // setting.
    drain();
    logger()->setType(kSilent, "");
    logger()->error("nowhere", "Test::run");
    drain();
    const std::string console = testing::internal::GetCapturedStdout();
    // setType writes a start line of its own to the new targets. The silent setting adds none.
    const std::vector<std::string> expected{"VuLogger::setType INFO : Start Log", "Test::run INFO : to both"};
    EXPECT_EQ(Bodies(ReadFile(existing)), expected);
    EXPECT_EQ(Bodies(console), expected);
}

TEST_F(VuLoggerTest, EmptyFileNameWritesToTheConsoleOnly)
{
    testing::internal::CaptureStdout();
    // The file bit is set, but without a name there is no file to write to.
    logger()->setType(kBoth, "");
    drain();
    EXPECT_EQ(Bodies(testing::internal::GetCapturedStdout()),
              std::vector<std::string>{"VuLogger::setType INFO : Start Log"});
}

// A text from outside cannot start a line of its own, with a date and a level of its choosing.
TEST(VuLoggerOutsideTextTest, StaysOneLine)
{
    const struct
    {
        // A std::string and not a C string, because one case holds a zero byte in the middle.
        std::string text;
        std::string written;
    } cases[] = {
        {"hello\n07/03/2026, 09:05:03:042 : Forged ERROR : boom",
         "hello\\n07/03/2026, 09:05:03:042 : Forged ERROR : boom"},
        {"a\r\nb\rc", "a\\r\\nb\\rc"},
        {std::string("tab\tnul") + '\0' + "esc\x1b[2Jdel\x7f", "tab\\tnul\\x00esc\\x1B[2Jdel\\x7F"},
        // Line ends of Unicode: NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR.
        {"a\xc2\x85"
         "b\xe2\x80\xa8"
         "c\xe2\x80\xa9"
         "d",
         "a\\u0085b\\u2028c\\u2029d"},
        // Other text, and a backslash, as it is.
        {"caf\xc3\xa9 \xe2\x80\x94 C:\\path \xe2\x80\xa6", "caf\xc3\xa9 \xe2\x80\x94 C:\\path \xe2\x80\xa6"},
        // Cut sequences at the end.
        {"end\xc2", "end\xc2"},
        {"end\xe2\x80", "end\xe2\x80"},
    };
    // Control characters and Unicode line ends become visible escapes, while a backslash stays
    // single. A written "\n" may thus come from a line feed or from those two characters in the
    // text. A sequence cut off at the end is copied as it is.
    for (const auto& c : cases)
        EXPECT_EQ(VuLogger::OutsideText(c.text), c.written);
}

TEST_F(VuLoggerTest, DeletedFileIsCreatedAgainByTheNextLine)
{
    const std::string path = _folder.file("kovix.log");
    logger()->setType(VuLoggerTypeFile, path);
    logger()->info("before", "Test::run");
    drain();
    ASSERT_EQ(unlink(path.c_str()), 0);
    logger()->info("after", "Test::run");
    drain();
    // The start line and "before" went with the deleted file, so the new one holds a single line.
    EXPECT_EQ(Bodies(ReadFile(path)), std::vector<std::string>{"Test::run INFO : after"});
}

TEST_F(VuLoggerTest, LinesFromTwoThreadsStayWholeAndInQueueOrder)
{
    const std::string path = _folder.file("threads.log");
    logger()->setType(VuLoggerTypeFile, path);
    const int perThread = 500;
    // Each thread's lines carry its own counter: they must come whole and in order.
    auto writer = [this](char name) {
        // A line reads like a7 followed by 200 times the letter a. Its length makes a torn or
        // mixed line easy to catch.
        for (int i = 0; i < perThread; ++i)
            logger()->info(std::string(1, name) + std::to_string(i) + std::string(200, name), "Test::writer");
    };
    std::thread first(writer, 'a');
    std::thread second(writer, 'b');
    // Both writers must be done before the drain, which covers only what was queued before it was
    // called.
    first.join();
    second.join();
    drain();
    std::vector<std::string> bodies = Bodies(ReadFile(path));
    // One start line and 2 * 500 written lines make 1001.
    ASSERT_EQ(bodies.size(), 1u + 2 * perThread);
    // The next number expected from each thread. The two may mix in any way, but each one's own
    // numbers have to rise by one.
    int next[2] = {0, 0};
    for (size_t i = 1; i < bodies.size(); ++i) {
        const std::string& body = bodies[i];
        const std::string head = "Test::writer INFO : ";
        ASSERT_EQ(body.compare(0, head.size(), head), 0) << body;
        const char name = body[head.size()];
        const int index = name - 'a';
        // Guards the index into `next` against a damaged line.
        ASSERT_TRUE(index == 0 || index == 1) << body;
        EXPECT_EQ(body.substr(head.size()),
                  std::string(1, name) + std::to_string(next[index]) + std::string(200, name));
        ++next[index];
    }
}

struct TrimCase
{
    long size;
    long expectedSize;
};

void PrintTo(const TrimCase& c, std::ostream* out)
{
    *out << c.size << " bytes";
}

class VuLoggerTrimTest : public ::testing::TestWithParam<TrimCase>
{
};

TEST_P(VuLoggerTrimTest, KeepsTheLastHalfMillionBytes)
{
    KovixTest::TemporaryFolder folder;
    // Not started, so the constructor's start line stays queued and the file can be compared right
    // after the trimming.
    KovixTest::ScopedApplication application(false); // the new logger's first line waits
    const std::string path = folder.file("big.log");
    // The content holds letters only and no line ends, so the cut is counted in bytes and the
    // start line follows straight after the last letter.
    std::string content(GetParam().size, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('A' + (i * 7 + i / 1024) % 26);
    KovixTest::WriteFile(path, content);

    VuLogger* logger = new VuLogger(VuLoggerPriorityInfo, VuLoggerTypeFile, path);
    // 600000 bytes lose their first 100000 and 500001 lose one, while 500000 and 1000 stay whole.
    EXPECT_EQ(ReadFile(path), content.substr(content.size() - GetParam().expectedSize));
    application->start();
    // A drain needs a running loop, hence the start just before it.
    KovixTest::Drain(application->mainThread());
    const std::string after = ReadFile(path);
    EXPECT_EQ(after.substr(0, GetParam().expectedSize),
              content.substr(content.size() - GetParam().expectedSize));
    EXPECT_EQ(Body(after.substr(GetParam().expectedSize)), "VuLogger::VuLogger INFO : Start Log\n");
    logger->release();
}

INSTANTIATE_TEST_SUITE_P(Sizes, VuLoggerTrimTest,
                         ::testing::Values(TrimCase{600000, 500000}, TrimCase{500001, 500000},
                                           TrimCase{500000, 500000}, TrimCase{1000, 1000}));

} // namespace
