// Authorization Services, as far as the uninstaller uses them: one authorization, the
// administrator right, and running a tool with that right.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

typedef int32_t OSStatus;
typedef uint32_t AuthorizationFlags;

enum : AuthorizationFlags
{
    kAuthorizationFlagDefaults = 0,
    kAuthorizationFlagInteractionAllowed = 1 << 0,
    kAuthorizationFlagExtendRights = 1 << 1,
    kAuthorizationFlagPartialRights = 1 << 2,
    kAuthorizationFlagDestroyRights = 1 << 3,
    kAuthorizationFlagPreAuthorize = 1 << 4,
};

enum : OSStatus
{
    errAuthorizationSuccess = 0,
    errAuthorizationInvalidSet = -60001,
    errAuthorizationInvalidRef = -60002,
    errAuthorizationInvalidPointer = -60004,
    errAuthorizationDenied = -60005,
    errAuthorizationCanceled = -60006,
    errAuthorizationInteractionNotAllowed = -60007,
    errAuthorizationInternal = -60008,
    errAuthorizationToolExecuteFailure = -60031,
};

#define kAuthorizationRightExecute "system.privilege.admin"

typedef struct AuthorizationOpaqueRef* AuthorizationRef;

struct AuthorizationItem
{
    const char* name;
    size_t valueLength;
    void* value;
    uint32_t flags;
};

struct AuthorizationItemSet
{
    uint32_t count;
    AuthorizationItem* items;
};

typedef AuthorizationItemSet AuthorizationRights;
typedef AuthorizationItemSet AuthorizationEnvironment;

// A new authorization holding the rights asked for (none when rights is null).
OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization);

// Asks for rights; the only right known here is kAuthorizationRightExecute. A right not held yet
// needs kAuthorizationFlagExtendRights, and kAuthorizationFlagInteractionAllowed when the user
// must be asked; it stays in the authorization, for the tools it starts, only when
// kAuthorizationFlagPreAuthorize asks for that. authorizedRights is not supported and must be null.
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                                 AuthorizationRights** authorizedRights);

// Starts pathToTool with the administrator right of authorization. The tool's standard input and
// output are the other end of *communicationsPipe, whose owner (fcntl F_GETOWN) is the tool's
// process id; the caller waits for that process and closes the pipe.
OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                            AuthorizationFlags options, char* const* arguments,
                                            FILE** communicationsPipe);

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);
