/*
 * Runs real programs through RunSystemCommand and checks its result and side effects. Each test
 * gets its own temporary directory, where the wrapper test and the detached test leave files as
 * evidence of what ran. TearDown removes the directory and the wrapper variable, so one test
 * cannot redirect the commands of the next.
 */
#include "KovixPlatform/SystemCommand.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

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
    ASSERT_EQ(KovixPlatform::RunSystemCommand("/bin/sh", {"-c", "sleep 0.2; touch '" + marker + "'"}, false), 0);
    // The command runs on after we returned; wait for its marker.
    for (int i = 0; i < 200 && access(marker.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);
}

} // namespace
