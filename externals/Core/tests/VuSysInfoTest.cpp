/*
 * Checks the mapping from system version numbers to codes with a table, then the answers given for
 * the running machine. The word-size query is tested by putting a fake uname first on the path and
 * counting how often it runs.
 */
#include "VuSysInfo.h"
#include "CoreTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

using namespace Kovix;

namespace {

struct VersionCase
{
    int gestalt;
    int code;
};

// GoogleTest finds this by argument type and uses it to show a case in hexadecimal, the form the
// table is written in.
void PrintTo(const VersionCase& c, std::ostream* out)
{
    *out << std::hex << "0x" << c.gestalt;
}

class SystemVersionTest : public ::testing::TestWithParam<VersionCase>
{
};

TEST_P(SystemVersionTest, MapsGestaltVersions)
{
    EXPECT_EQ(VuSysInfo::SystemVersionCode(GetParam().gestalt), GetParam().code);
}

// The last hex digit need not matter: 0x1085 and 0x108F both give 205. An input without a code,
// such as 0x1028, gives 0.
INSTANTIATE_TEST_SUITE_P(Cases, SystemVersionTest,
                         ::testing::Values(VersionCase{0x1068, 203}, VersionCase{0x1085, 205},
                                           VersionCase{0x1011, 207}, VersionCase{0x1010, 207},
                                           VersionCase{0x1093, 299}, VersionCase{0x1039, 200},
                                           VersionCase{0x1028, 0}, VersionCase{0x108F, 205}));

TEST(VuSysInfoTest, MachineAnswers)
{
    EXPECT_EQ(VuSysInfo::GetCurrentSystemVersion(), 205);
    EXPECT_TRUE(VuSysInfo::IsOnPlatformIntel());
    timeval now = VuSysInfo::GetTime();
    EXPECT_GT(now.tv_sec, 1700000000);
    EXPECT_LT(now.tv_usec, 1000000);
}

TEST(VuSysInfoTest, Is64BitsAsksUnameOnce)
{
    // A uname of our own, first on the path, that counts its calls.
    KovixTest::TemporaryFolder folder;
    const std::string calls = folder.file("calls");
    KovixTest::WriteFile(folder.file("uname"), "#!/bin/sh\necho called >> '" + calls +
                                                   "'\necho 'Darwin Kernel Version 12.5.0; "
                                                   "root:xnu-2050.48.12~1/RELEASE_X86_64'\n");
    // Without execute permission the path search would pass over the script and run the real
    // uname.
    chmod(folder.file("uname").c_str(), 0755);
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    const std::string oldPath = std::getenv("PATH");
    setenv("PATH", (folder.path() + ":" + oldPath).c_str(), 1);
    const bool first = VuSysInfo::Is64Bits();
    const bool second = VuSysInfo::Is64Bits();
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    // One line for two queries shows that the second reused the first answer. An earlier query in
    // the same process would leave nothing to count.
    EXPECT_EQ(KovixTest::ReadFile(calls), "called\n");
}

} // namespace
