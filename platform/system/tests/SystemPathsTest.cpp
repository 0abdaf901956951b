/*
 * Checks SystemPath against a table of roots and paths. Each case sets or unsets KOVIX_ROOT
 * itself, and TearDown removes it so that no root leaks into a later test.
 */
#include "KovixPlatform/SystemPaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct PathCase {
    const char* root; // nullptr: unset
    const char* path;
    const char* expected;
};

class SystemPathTest : public ::testing::TestWithParam<PathCase>
{
protected:
    void TearDown() override { unsetenv("KOVIX_ROOT"); }
};

TEST_P(SystemPathTest, PutsRootInFrontOfAbsolutePaths)
{
    const PathCase& c = GetParam();
    if (c.root != nullptr)
        setenv("KOVIX_ROOT", c.root, 1);
    else
        unsetenv("KOVIX_ROOT");
    EXPECT_EQ(KovixPlatform::SystemPath(c.path), c.expected);
}

// With "/tmp/root//" both trailing slashes go before joining, giving one slash between root and
// path. Unset, empty and "/" roots leave the path as it is, and so does a relative or empty path
// under a real root.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemPathTest,
    ::testing::Values(PathCase{nullptr, "/Library/LaunchAgents/a.plist", "/Library/LaunchAgents/a.plist"},
                      PathCase{"", "/var/tmp/x", "/var/tmp/x"},
                      PathCase{"/tmp/root", "/var/tmp/x", "/tmp/root/var/tmp/x"},
                      PathCase{"/tmp/root//", "/Applications/Kovix Quorvel.app",
                               "/tmp/root/Applications/Kovix Quorvel.app"},
                      PathCase{"/", "/var/tmp/x", "/var/tmp/x"},
                      PathCase{"/tmp/root", "relative/file", "relative/file"},
                      PathCase{"/tmp/root", "", ""}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return "case" + std::to_string(info.index); });

} // namespace
