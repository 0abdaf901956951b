// System commands ("open", "/usr/sbin/diskutil", "/usr/bin/osascript"). They all go through
// RunSystemCommand(), which runs KOVIX_COMMAND_WRAPPER instead when it is set: the wrapper gets
// the program and its arguments as its own arguments (tests point it at a recording script).
#pragma once

#include <string>
#include <vector>

namespace KovixPlatform {

// wait true: runs the command and waits; returns its exit status, 128 + signal number when a
// signal ended it, or -1 when it could not be started.
// wait false: starts it detached (its own session, waited for in the background so that it
// leaves no zombie); returns 0 once it has been started, -1 when it could not be.
// The command gets our environment. It is spawned, not forked: starting it costs the same
// whatever memory we hold.
// The arguments are passed as they are, never through a shell.
int RunSystemCommand(const std::string& program, const std::vector<std::string>& arguments, bool wait);

// The program and arguments that RunSystemCommand() would run, the wrapper first when it is set:
// for callers that start the command with a process class of their own.
std::vector<std::string> SystemCommandLine(const std::string& program, const std::vector<std::string>& arguments);

} // namespace KovixPlatform
