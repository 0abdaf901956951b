/*
 * Exercises the process and Gestalt calls against facts the test can get by other means. The
 * process tests compare proc_pidpath with the /proc/self/exe link and look for the test's own pid
 * in the list from proc_listpids. The Gestalt test expects fixed answers.
 */
#include <CoreServices/CoreServices.h>
#include <libproc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string OwnExecutable()
{
    char path[PROC_PIDPATHINFO_MAXSIZE];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path));
    // readlink writes no terminating zero, so the length bounds the string; a failure (-1) gives
    // an empty one.
    return std::string(path, length > 0 ? length : 0);
}

TEST(LibProcTest, PidPathOfTheOwnProcess)
{
    char path[PROC_PIDPATHINFO_MAXSIZE];
    const int length = proc_pidpath(getpid(), path, sizeof(path));
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(path), OwnExecutable());
    EXPECT_EQ(static_cast<size_t>(length), OwnExecutable().size());
}

TEST(LibProcTest, PidPathRefusesAShortBufferAndAnUnknownProcess)
{
    char path[4];
    // Cleared first, so that the ENOMEM below can only come from this call.
    errno = 0;
    EXPECT_EQ(proc_pidpath(getpid(), path, sizeof(path)), 0);
    EXPECT_EQ(errno, ENOMEM);
    char full[PROC_PIDPATHINFO_MAXSIZE];
    EXPECT_EQ(proc_pidpath(-1, full, sizeof(full)), 0);
}

TEST(LibProcTest, ListPidsCountsBytesAndFillsWhatFits)
{
    const int needed = proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
    ASSERT_GT(needed, 0);
    EXPECT_EQ(needed % static_cast<int>(sizeof(int)), 0);
    // The size is in bytes: 1200 bytes are 300 pids, and 64 spare places allow for processes
    // started between the two calls.
    std::vector<int> pids(needed / sizeof(int) + 64);
    const int filled =
        proc_listpids(PROC_ALL_PIDS, 0, pids.data(), static_cast<int>(pids.size() * sizeof(int)));
    ASSERT_GT(filled, 0);
    pids.resize(filled / sizeof(int));
    EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end());

    int one[1];
    // There is room for one pid, so the result is the bytes written, not the bytes needed.
    EXPECT_EQ(proc_listpids(PROC_ALL_PIDS, 0, one, sizeof(one)), static_cast<int>(sizeof(int)));
    EXPECT_EQ(proc_listpids(99, 0, one, sizeof(one)), 0);
}

TEST(GestaltTest, SystemVersionAndArchitecture)
{
    SInt32 value = 0;
    ASSERT_EQ(Gestalt(gestaltSystemVersion, &value), noErr);
    EXPECT_EQ(value, 0x1085);
    ASSERT_EQ(Gestalt(gestaltSysArchitecture, &value), noErr);
    EXPECT_EQ(value, gestaltIntel);
    EXPECT_EQ(Gestalt(0x6e6f6e65u /* 'none' */, &value), gestaltUndefSelectorErr);
}

} // namespace
