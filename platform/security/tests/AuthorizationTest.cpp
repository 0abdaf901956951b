/*
 * Checks how the set answer and the request flags together decide a rights request, and whether a
 * tool may run afterwards. The fixture holds one ref, which askAdmin creates on first use and
 * runPrivileged uses to start a tool, read its output and reap it. The answer is process-wide, so
 * TearDown sets it back to System after each test and then checks that no ref is left.
 */
#include "Security/Authorization.h"
#include "KovixPlatform/AuthorizationControl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using KovixPlatform::AuthorizationAnswer;

const AuthorizationFlags askFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;

class AuthorizationTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Freed before the count is read, since a live ref would make it 1.
        if (ref != nullptr) {
            EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDefaults), errAuthorizationSuccess);
        }
        KovixPlatform::SetAuthorizationAnswer(AuthorizationAnswer::System);
        EXPECT_EQ(KovixPlatform::LiveAuthorizationCount(), 0);
    }

    OSStatus askAdmin(AuthorizationFlags flags = askFlags, const char* right = "system.privilege.admin")
    {
        // The ref is created with no rights, so nothing is asked yet; later calls reuse it
        // together with any grant it holds.
        if (ref == nullptr && AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref) != 0)
            return errAuthorizationInternal;
        AuthorizationItem item = {right, 0, nullptr, 0};
        AuthorizationRights rights = {1, &item};
        return AuthorizationCopyRights(ref, &rights, nullptr, flags, nullptr);
    }

    // Runs tool with the rights; returns the raw wait status, or the failed call's status.
    int runPrivileged(const char* tool, char* const* arguments, std::string* output = nullptr)
    {
        FILE* pipe = nullptr;
        OSStatus status =
            AuthorizationExecuteWithPrivileges(ref, tool, kAuthorizationFlagDefaults, arguments, &pipe);
        if (status != errAuthorizationSuccess)
            return status;
        // The call stored the tool's pid as the socket's owner, which tells whom to wait for.
        pid_t pid = fcntl(fileno(pipe), F_GETOWN);
        EXPECT_GT(pid, 0);
        char buffer[256];
        size_t n;
        // Read to the end before waiting, or a tool with much output could block on a full socket
        // and never exit.
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            if (output != nullptr)
                output->append(buffer, n);
        }
        int waitStatus = -1;
        EXPECT_EQ(waitpid(pid, &waitStatus, 0), pid);
        fclose(pipe);
        return waitStatus;
    }

    AuthorizationRef ref = nullptr;
};

// Each of the three flags of the request counts: extending the rights, asking the user, and
// keeping the right for the tools started later.
TEST_F(AuthorizationTest, AnswersToARightsRequest)
{
    const AuthorizationFlags interaction = kAuthorizationFlagInteractionAllowed;
    const AuthorizationFlags extend = kAuthorizationFlagExtendRights;
    const AuthorizationFlags preAuthorize = kAuthorizationFlagPreAuthorize;
    const bool root = geteuid() == 0;
    // expected is the status of the request itself, toolRuns whether the grant was also kept.
    // Granted with only interaction and extend shows the difference: the request succeeds, but the
    // tool is denied.
    const struct
    {
        AuthorizationAnswer answer;
        AuthorizationFlags flags;
        OSStatus expected;
        bool toolRuns;
    } cases[] = {
        {AuthorizationAnswer::Granted, askFlags, errAuthorizationSuccess, true},
        {AuthorizationAnswer::Refused, askFlags, errAuthorizationDenied, false},
        {AuthorizationAnswer::Cancelled, askFlags, errAuthorizationCanceled, false},
        {AuthorizationAnswer::Granted, extend | preAuthorize, errAuthorizationInteractionNotAllowed, false},
        {AuthorizationAnswer::Cancelled, extend | preAuthorize, errAuthorizationInteractionNotAllowed, false},
        {AuthorizationAnswer::Granted, interaction | preAuthorize, errAuthorizationDenied, false},
        {AuthorizationAnswer::Granted, interaction | extend, errAuthorizationSuccess, false},
        {AuthorizationAnswer::Granted, kAuthorizationFlagDefaults, errAuthorizationDenied, false},
        {AuthorizationAnswer::System, askFlags, root ? errAuthorizationSuccess : errAuthorizationDenied, root},
        {AuthorizationAnswer::System, extend | preAuthorize, root ? errAuthorizationSuccess : errAuthorizationDenied,
         root},
    };
    for (const auto& c : cases) {
        KovixPlatform::SetAuthorizationAnswer(c.answer);
        EXPECT_EQ(askAdmin(c.flags), c.expected) << static_cast<int>(c.answer) << " flags " << c.flags;
        EXPECT_EQ(runPrivileged("/bin/true", nullptr), c.toolRuns ? 0 : int(errAuthorizationDenied))
            << static_cast<int>(c.answer) << " flags " << c.flags;
        // A fresh ref for each case keeps a grant from one row out of the next; the null makes
        // askAdmin create it and TearDown skip it.
        AuthorizationFree(ref, kAuthorizationFlagDefaults);
        ref = nullptr;
    }
    // The three flags are the bits 1, 2 and 16.
    EXPECT_EQ(askFlags, 19u);
}

TEST_F(AuthorizationTest, UnknownRightIsDenied)
{
    KovixPlatform::SetAuthorizationAnswer(AuthorizationAnswer::Granted);
    // The answer would be yes, but the name check denies before anyone is asked.
    EXPECT_EQ(askAdmin(askFlags, "system.privilege.taskport"), errAuthorizationDenied);
    // Both pointers are null here; the ref is checked first, so its error wins.
    EXPECT_EQ(AuthorizationCopyRights(nullptr, nullptr, nullptr, askFlags, nullptr),
              errAuthorizationInvalidRef);
}

TEST_F(AuthorizationTest, ExecuteNeedsTheRight)
{
    KovixPlatform::SetAuthorizationAnswer(AuthorizationAnswer::Refused);
    EXPECT_EQ(askAdmin(), errAuthorizationDenied);
    EXPECT_EQ(runPrivileged("/bin/true", nullptr), errAuthorizationDenied);
}

TEST_F(AuthorizationTest, ToolTalksThroughThePipeWhoseOwnerIsItsProcess)
{
    KovixPlatform::SetAuthorizationAnswer(AuthorizationAnswer::Granted);
    ASSERT_EQ(askAdmin(), errAuthorizationSuccess);
    // With sh -c the first argument after the script becomes $0 and $1 stays empty, hence "one:"
    // and a newline.
    char script[] = "echo \"$0:$1\"; exit 3";
    char first[] = "one";
    char* const arguments[] = {const_cast<char*>("-c"), script, first, nullptr};
    std::string output;
    int status = runPrivileged("/bin/sh", arguments, &output);
    EXPECT_EQ(output, "one:\n");
    ASSERT_TRUE(WIFEXITED(status));
    // A normal exit puts its code in the second byte of the wait status: 3 * 256 = 768.
    EXPECT_EQ(status, 3 * 256);
}

TEST_F(AuthorizationTest, ToolThatCannotStartFails)
{
    KovixPlatform::SetAuthorizationAnswer(AuthorizationAnswer::Granted);
    ASSERT_EQ(askAdmin(), errAuthorizationSuccess);
    // The exec fails in the child after a successful fork, and the error pipe brings that back as
    // a failed call.
    EXPECT_EQ(runPrivileged("/nonexistent/tool", nullptr), errAuthorizationToolExecuteFailure);
    EXPECT_EQ(runPrivileged(nullptr, nullptr), errAuthorizationInvalidPointer);
}

} // namespace
