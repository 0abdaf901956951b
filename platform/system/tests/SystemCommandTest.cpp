#include "KovixPlatform/SystemCommand.h"

#include <libproc.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SystemCommandTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/kovix-command-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        unsetenv("KOVIX_COMMAND_WRAPPER");
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string dir;
};

TEST_F(SystemCommandTest, WaitsAndReturnsExitStatus)
{
    EXPECT_EQ(KovixPlatform::RunSystemCommand("/bin/sh", {"-c", "exit 3"}, true), 3);
    EXPECT_EQ(KovixPlatform::RunSystemCommand("/bin/true", {}, true), 0);
}

TEST_F(SystemCommandTest, MissingProgramIsMinusOne)
{
    EXPECT_EQ(KovixPlatform::RunSystemCommand("/nonexistent/program", {}, true), -1);
    // A program that cannot be started is reported even when the caller does not wait.
    EXPECT_EQ(KovixPlatform::RunSystemCommand("/nonexistent/program", {}, false), -1);
}

TEST_F(SystemCommandTest, ArgumentsReachTheProgramUnchangedThroughTheWrapper)
{
    const std::string wrapper = dir + "/record.sh";
    const std::string record = dir + "/record.txt";
    {
        // The inner scope closes the script before it is run; a file still open for writing cannot
        // be executed.
        std::ofstream out(wrapper);
        out << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record << "'\n";
    }
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    setenv("KOVIX_COMMAND_WRAPPER", wrapper.c_str(), 1);

    EXPECT_EQ(KovixPlatform::RunSystemCommand("open", {"/Applications/Kovix Quorvel.app", "$(x);"}, true), 0);
    // The program name arrives as the first argument. The space and "$(x);" survive, which shows
    // that no shell split or expanded them.
    EXPECT_EQ(readFile(record), "open\n/Applications/Kovix Quorvel.app\n$(x);\n");
}

TEST_F(SystemCommandTest, DetachedStartReturnsAtOnce)
{
    const std::string marker = dir + "/started";
    ASSERT_EQ(KovixPlatform::RunSystemCommand("/bin/sh", {"-c", "sleep 0.2; touch '" + marker + "'"}, false),
              0);
    // The command runs on after we returned; wait for its marker.
    for (int i = 0; i < 200 && access(marker.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);
}

// The children of this process, zombies included.
std::vector<pid_t> children()
{
    // Room for a few more than run now.
    std::vector<int> pids(size_t(proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0)) / sizeof(int) + 64);
    const int bytes = proc_listpids(PROC_ALL_PIDS, 0, pids.data(), int(pids.size() * sizeof(int)));
    pids.resize(size_t(bytes) / sizeof(int));
    std::vector<pid_t> found;
    for (int pid : pids) {
        // pid (comm) state ppid ...: the name may hold blanks, so read after its last ')'.
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t end = stat.rfind(')');
        std::istringstream rest(end == std::string::npos ? std::string() : stat.substr(end + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == getpid())
            found.push_back(pid);
    }
    return found;
}

bool eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(SystemCommandTest, DetachedCommandHasItsOwnSessionOurEnvironmentAndLeavesNoZombie)
{
    const std::string report = dir + "/report";
    setenv("KOVIX_COMMAND_TEST_VALUE", "seen by the command", 1);
    // Its session and the variable, written whole once known.
    ASSERT_EQ(KovixPlatform::RunSystemCommand(
                  "/bin/sh",
                  {"-c", "read -r pid comm state ppid group session rest < /proc/$$/stat; "
                         "printf '%s %s\\n' \"$session\" \"$KOVIX_COMMAND_TEST_VALUE\" > '" +
                             report + ".part'; mv '" + report + ".part' '" + report + "'"},
                  false),
              0);
    unsetenv("KOVIX_COMMAND_TEST_VALUE");
    ASSERT_TRUE(eventually([&] { return access(report.c_str(), F_OK) == 0; }));
    std::istringstream fields(readFile(report));
    pid_t session = 0;
    std::string value;
    fields >> session;
    std::getline(fields >> std::ws, value);
    EXPECT_NE(session, getsid(0));
    EXPECT_EQ(value, "seen by the command");
    EXPECT_TRUE(eventually([] { return children().empty(); }));
}

} // namespace
