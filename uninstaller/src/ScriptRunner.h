// Runs one removal script and gives its result.
#pragma once

#include <Security/Authorization.h>

#include <QString>

// With administrator rights: the raw wait status of the script, or the low 16 bits of the
// failed call's status read as a signed number.
int RunPrivilegedScript(AuthorizationRef authorization, const QString& path);

// As the user: the script's exit code (its signal number when a signal ended it), or -1 when it
// could not be started.
int RunScript(const QString& path);
