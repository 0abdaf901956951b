// Test control of the Authorization Services stand-in: which answer a request for rights gets,
// and how many authorizations are alive.
#pragma once

namespace KovixPlatform {

enum class AuthorizationAnswer
{
    System, // granted when the process runs as root, refused otherwise
    Granted,
    Refused,
    Cancelled, // the user dismissed the dialog
};

// Applies to every later AuthorizationCopyRights in the process.
void SetAuthorizationAnswer(AuthorizationAnswer answer);

// Authorizations created and not yet freed.
int LiveAuthorizationCount();

} // namespace KovixPlatform
