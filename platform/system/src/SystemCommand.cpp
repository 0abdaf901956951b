/*
 * Runs a program by fork and exec, with a close-on-exec pipe telling the parent whether the exec
 * worked: a successful exec closes the pipe empty, a failed one sends its errno first. The parent
 * reads the pipe before it collects the child, so a program that exits with 127 is told apart from
 * one that could not be executed.
 */
#include "KovixPlatform/SystemCommand.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace KovixPlatform {

namespace {

// Runs in the child: never returns. Reports a failed exec through the close-on-exec pipe.
[[noreturn]] void execLine(const std::vector<std::string>& line, int errorPipe)
{
    std::vector<char*> argv;
    argv.reserve(line.size() + 1);
    for (const std::string& word : line)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    int error = errno;
    ssize_t ignored = write(errorPipe, &error, sizeof error);
    (void)ignored;
    // _exit() skips the exit handlers and stream buffers copied from the parent.
    _exit(127);
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A command ended by signal 9 gives 128 + 9 = 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// True when the exec behind the pipe succeeded (the pipe closed without an error number).
bool execSucceeded(int readEnd)
{
    int error = 0;
    ssize_t n;
    do {
        // Blocks until every write end is closed or an error number arrives.
        n = read(readEnd, &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    close(readEnd);
    return n == 0;
}

} // namespace

std::vector<std::string> SystemCommandLine(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<std::string> line;
    const char* wrapper = std::getenv("KOVIX_COMMAND_WRAPPER");
    if (wrapper != nullptr && *wrapper != '\0')
        line.emplace_back(wrapper);
    line.push_back(program);
    line.insert(line.end(), arguments.begin(), arguments.end());
    return line;
}

int RunSystemCommand(const std::string& program, const std::vector<std::string>& arguments, bool wait)
{
    const std::vector<std::string> line = SystemCommandLine(program, arguments);
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        return -1;

    pid_t child = fork();
    if (child < 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return -1;
    }
    if (child == 0) {
        close(pipeEnds[0]);
        if (!wait) {
            // Detach: a new session, then a grandchild that init adopts.
            setsid();
            pid_t grandChild = fork();
            if (grandChild < 0)
                _exit(127);
            if (grandChild > 0)
                _exit(0);
        }
        execLine(line, pipeEnds[1]);
    }

    // The parent's own write end must go first, or the read would never see the end of the pipe.
    close(pipeEnds[1]);
    bool started = execSucceeded(pipeEnds[0]);
    // Needed when detached too: it collects the short-lived middle child, which would otherwise
    // stay a zombie.
    int status = waitFor(child);
    if (!started)
        return -1;
    return wait ? status : 0;
}

} // namespace KovixPlatform
