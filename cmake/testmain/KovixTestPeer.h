// Peers a test starts (servers, daemon programs, stand-ins) end with the test's process. One
// that outlived a test killed midway would keep running, and keep ctest waiting on the output
// it shares, until ctest's time-out.
#pragma once

#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace KovixTest {

// Makes every later start of `process` a child that is killed when this process ends. The
// kernel kills it when the thread that started it ends, not the process: peers are started
// from the main thread, which lasts as long as the process.
inline void TieToThisProcess(QProcess& process)
{
    if (syscall(SYS_gettid) != getpid())
        ADD_FAILURE() << "test peers are started from the main thread: this one would end with its thread";
    const pid_t parent = getpid();
    process.setChildProcessModifier([parent] {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) // the parent ended before the line above took hold
            _exit(127);
    });
}

} // namespace KovixTest
