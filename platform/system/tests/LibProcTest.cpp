#include <CoreServices/CoreServices.h>
#include <libproc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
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

std::vector<int> ListedProcesses()
{
    std::vector<int> pids(proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0) / sizeof(int) + 64);
    const int filled =
        proc_listpids(PROC_ALL_PIDS, 0, pids.data(), static_cast<int>(pids.size() * sizeof(int)));
    pids.resize(filled > 0 ? filled / sizeof(int) : 0);
    return pids;
}

// A process started with `root` as its KOVIX_ROOT (nullptr: none), waiting to be killed.
pid_t StartUnder(const char* root)
{
    std::string variable = std::string("KOVIX_ROOT=") + (root != nullptr ? root : "");
    char* arguments[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
    char* withRoot[] = {variable.data(), nullptr};
    char* without[] = {nullptr};
    pid_t pid = 0;
    return posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, arguments,
                       root != nullptr ? withRoot : without) == 0
               ? pid
               : 0;
}

// The list is of the simulated machine: the processes started under the same root as this one,
// so that two trees and two test runs side by side do not see each other.
TEST(LibProcTest, ListPidsShowsOnlyTheProcessesOfTheSameRoot)
{
    const struct
    {
        const char* ours; // nullptr: unset
        const char* theirs;
        bool listed;
    } cases[] = {
        {"/tmp/kovix-machine-a", "/tmp/kovix-machine-a", true},
        {"/tmp/kovix-machine-a", "/tmp/kovix-machine-a/", true},
        {"/tmp/kovix-machine-a", "/tmp/kovix-machine-b", false},
        {"/tmp/kovix-machine-a", nullptr, false},
        {"/tmp/kovix-machine-a", "", false},
        {nullptr, nullptr, true},
        {nullptr, "", true},
        {nullptr, "/tmp/kovix-machine-a", false},
    };
    struct Children : std::vector<pid_t>
    {
        ~Children()
        {
            for (const pid_t child : *this) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
        }
    } children;
    for (const auto& c : cases) {
        if (c.ours != nullptr)
            setenv("KOVIX_ROOT", c.ours, 1);
        else
            unsetenv("KOVIX_ROOT");
        const pid_t child = StartUnder(c.theirs);
        ASSERT_GT(child, 0);
        children.push_back(child);
        const std::vector<int> listed = ListedProcesses();
        const auto has = [&](int pid) {
            return std::find(listed.begin(), listed.end(), pid) != listed.end();
        };
        EXPECT_EQ(has(child), c.listed)
            << (c.ours ? c.ours : "(unset)") << " / " << (c.theirs ? c.theirs : "(unset)");
        EXPECT_TRUE(has(getpid()));
    }
    unsetenv("KOVIX_ROOT");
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
