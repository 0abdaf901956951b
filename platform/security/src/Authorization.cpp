#include "Security/Authorization.h"
#include "KovixPlatform/AuthorizationControl.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct AuthorizationOpaqueRef
{
    std::atomic<bool> adminGranted{false};
};

namespace {

std::atomic<KovixPlatform::AuthorizationAnswer> answer{KovixPlatform::AuthorizationAnswer::System};
std::atomic<int> liveCount{0};

// What the user (or the system) says to a request that may extend the rights.
OSStatus askUser(AuthorizationFlags flags)
{
    const KovixPlatform::AuthorizationAnswer given = answer.load();
    // The system's answer depends on the effective user alone and needs no dialog, so the
    // interaction flag is not looked at.
    if (given == KovixPlatform::AuthorizationAnswer::System)
        return geteuid() == 0 ? errAuthorizationSuccess : errAuthorizationDenied;
    // Every other answer comes from a dialog, which needs interaction.
    if (!(flags & kAuthorizationFlagInteractionAllowed))
        return errAuthorizationInteractionNotAllowed;
    switch (given) {
    case KovixPlatform::AuthorizationAnswer::Granted:
        return errAuthorizationSuccess;
    case KovixPlatform::AuthorizationAnswer::Refused:
        return errAuthorizationDenied;
    case KovixPlatform::AuthorizationAnswer::Cancelled:
        return errAuthorizationCanceled;
    default:
        return errAuthorizationInternal;
    }
}

OSStatus copyRights(AuthorizationRef authorization, const AuthorizationRights& rights,
                    AuthorizationFlags flags)
{
    // The names are checked before anyone is asked, so one unknown or null name denies the whole
    // set, even when the right is already granted.
    for (uint32_t i = 0; i < rights.count; ++i) {
        const char* name = rights.items[i].name;
        if (name == nullptr || std::strcmp(name, kAuthorizationRightExecute) != 0)
            return errAuthorizationDenied;
    }
    // An empty set or a grant already held succeeds without a question, whatever the flags are.
    if (rights.count == 0 || authorization->adminGranted)
        return errAuthorizationSuccess;
    if (!(flags & kAuthorizationFlagExtendRights))
        return errAuthorizationDenied;
    OSStatus status = askUser(flags);
    // Without the pre-authorize flag the success holds for this call only, and a later
    // AuthorizationExecuteWithPrivileges is still denied.
    if (status == errAuthorizationSuccess && (flags & kAuthorizationFlagPreAuthorize))
        authorization->adminGranted = true;
    return status;
}

// Child side of AuthorizationExecuteWithPrivileges: only async-signal-safe calls.
[[noreturn]] void execTool(char* const* argv, int toolEnd, int errorPipe)
{
    // dup2 makes the copies at 0 and 1 without close-on-exec, so they survive execv while the
    // original descriptors close.
    if (dup2(toolEnd, STDIN_FILENO) < 0 || dup2(toolEnd, STDOUT_FILENO) < 0) {
        int error = errno;
        ssize_t ignored = write(errorPipe, &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    // execv returns only on failure; the errno then goes to the parent, whose read gets bytes
    // instead of the end of the pipe.
    execv(argv[0], argv);
    int error = errno;
    ssize_t ignored = write(errorPipe, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

} // namespace

namespace KovixPlatform {

void SetAuthorizationAnswer(AuthorizationAnswer value)
{
    answer = value;
}

int LiveAuthorizationCount()
{
    return liveCount;
}

} // namespace KovixPlatform

OSStatus AuthorizationCreate(const AuthorizationRights* rights,
                             const AuthorizationEnvironment* /*environment*/, AuthorizationFlags flags,
                             AuthorizationRef* authorization)
{
    AuthorizationRef created = new AuthorizationOpaqueRef;
    ++liveCount;
    if (rights != nullptr) {
        OSStatus status = copyRights(created, *rights, flags);
        // A failed request frees the ref here and leaves the caller's pointer untouched.
        if (status != errAuthorizationSuccess) {
            AuthorizationFree(created, kAuthorizationFlagDefaults);
            return status;
        }
    }
    if (authorization == nullptr) {
        // Asked only to check the rights.
        AuthorizationFree(created, kAuthorizationFlagDefaults);
        return errAuthorizationSuccess;
    }
    *authorization = created;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* /*environment*/, AuthorizationFlags flags,
                                 AuthorizationRights** authorizedRights)
{
    if (authorization == nullptr)
        return errAuthorizationInvalidRef;
    if (rights == nullptr || (rights->count > 0 && rights->items == nullptr))
        return errAuthorizationInvalidSet;
    if (authorizedRights != nullptr)
        return errAuthorizationInternal;
    return copyRights(authorization, *rights, flags);
}

OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                            AuthorizationFlags /*options*/, char* const* arguments,
                                            FILE** communicationsPipe)
{
    if (authorization == nullptr)
        return errAuthorizationInvalidRef;
    if (pathToTool == nullptr)
        return errAuthorizationInvalidPointer;
    if (!authorization->adminGranted)
        return errAuthorizationDenied;

    // Built before the fork, because allocating memory in the child would not be
    // async-signal-safe.
    std::vector<char*> argv{const_cast<char*>(pathToTool)};
    for (char* const* arg = arguments; arg != nullptr && *arg != nullptr; ++arg)
        argv.push_back(*arg);
    argv.push_back(nullptr);

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return errAuthorizationInternal;
    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0) {
        close(ends[0]);
        close(ends[1]);
        return errAuthorizationInternal;
    }

    pid_t child = fork();
    if (child == 0)
        execTool(argv.data(), ends[1], errorPipe[1]);
    // The parent drops the child's ends; while it held errorPipe[1], the read below would never
    // see the end of the pipe.
    close(ends[1]);
    close(errorPipe[1]);
    if (child < 0) {
        close(ends[0]);
        close(errorPipe[0]);
        return errAuthorizationInternal;
    }

    // The pipe closes without a word when the exec succeeded.
    int error = 0;
    ssize_t n;
    do {
        n = read(errorPipe[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    close(errorPipe[0]);
    // A failed start: n is sizeof error when the child wrote its errno, and a failed read counts
    // as well. The child is reaped here because the caller never learns its pid.
    if (n != 0) {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        close(ends[0]);
        return errAuthorizationToolExecuteFailure;
    }

    // The child's pid becomes the socket's owner, so the caller can get it with F_GETOWN and wait
    // for the tool. Without a communicationsPipe our end closes and the tool's input ends at once.
    if (fcntl(ends[0], F_SETOWN, child) != 0 || communicationsPipe == nullptr) {
        close(ends[0]);
        return communicationsPipe == nullptr ? errAuthorizationSuccess : errAuthorizationInternal;
    }
    FILE* stream = fdopen(ends[0], "r+");
    if (stream == nullptr) {
        close(ends[0]);
        return errAuthorizationInternal;
    }
    *communicationsPipe = stream;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags /*flags*/)
{
    if (authorization == nullptr)
        return errAuthorizationInvalidRef;
    delete authorization;
    --liveCount;
    return errAuthorizationSuccess;
}
