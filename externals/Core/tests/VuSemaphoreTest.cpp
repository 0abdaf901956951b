/*
 * Checks that a semaphore counts its posts and that the system name it is created under is gone as
 * soon as it is open. The name is looked up from outside with sem_open, both beside living
 * semaphores and after a forked child has aborted with one alive. The child reports its name
 * through a pipe, because the parent has no other way to learn it.
 */
#include "VuSemaphore.h"
#include "VuNativeSemaphorePosix.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <memory>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Kovix;

namespace {

// "sem_" and six letters or digits.
bool IsSemaphoreName(const std::string& name)
{
    if (name.size() != 10 || name.compare(0, 4, "sem_") != 0)
        return false;
    for (size_t i = 4; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

bool NameExists(const std::string& name)
{
    // Without O_CREAT this opens an existing semaphore and never makes one, so the lookup cannot
    // create the name it asks about.
    sem_t* semaphore = sem_open(name.c_str(), 0);
    if (semaphore == SEM_FAILED)
        return errno != ENOENT; // a name we may not open still exists
    sem_close(semaphore);
    return true;
}

TEST(VuSemaphoreTest, EachSemaphoreHasItsOwnNameAndLeavesNoneInTheSystem)
{
    std::unique_ptr<VuNativeSemaphorePosix> first(new VuNativeSemaphorePosix());
    std::unique_ptr<VuNativeSemaphorePosix> second(new VuNativeSemaphorePosix());
    const std::string firstName = first->name();
    const std::string secondName = second->name();
    EXPECT_TRUE(IsSemaphoreName(firstName)) << firstName;
    EXPECT_TRUE(IsSemaphoreName(secondName)) << secondName;
    EXPECT_NE(firstName, secondName);
    // Taken out of the system once open, and still working through the handle.
    EXPECT_FALSE(NameExists(firstName));
    EXPECT_FALSE(NameExists(secondName));
    first->post();
    EXPECT_TRUE(first->tryWait());
}

TEST(VuSemaphoreTest, AProcessThatAbortsLeavesNoSemaphoreBehind)
{
    int names[2];
    ASSERT_EQ(pipe(names), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // As a broken invariant does: the process aborts with its semaphores alive.
        VuNativeSemaphorePosix* semaphore = new VuNativeSemaphorePosix();
        ssize_t written = write(names[1], semaphore->name(), std::strlen(semaphore->name()));
        (void)written;
        // Drops any handler inherited from the test process, so that the abort ends the child by
        // signal, as WIFSIGNALED expects below.
        signal(SIGABRT, SIG_DFL);
        std::abort();
    }
    // With the parent's write end closed, a child that dies before writing gives end of file;
    // otherwise the read would block forever.
    close(names[1]);
    // The child sends the name without its terminator. Zero filling and reading at most 15 bytes
    // keep the text terminated.
    char name[16] = {};
    const ssize_t length = read(names[0], name, sizeof(name) - 1);
    close(names[0]);
    int status = 0;
    // The child has to be gone before the name is looked up, or the check would say nothing about
    // what an abort leaves behind.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_GT(length, 0);
    EXPECT_TRUE(IsSemaphoreName(name)) << name;
    EXPECT_FALSE(NameExists(name));
}

TEST(VuSemaphoreTest, CountsPosts)
{
    VuSemaphore semaphore;
    EXPECT_FALSE(semaphore.tryWait());
    for (int i = 0; i < 3; ++i)
        semaphore.post();
    for (int i = 0; i < 3; ++i)
        semaphore.wait();
    EXPECT_FALSE(semaphore.tryWait()); // a fourth wait would block
    std::future<void> waiter = std::async(std::launch::async, [&] { semaphore.wait(); });
    // Works whether or not the waiter has reached wait() yet, since a post that comes first stays
    // counted.
    semaphore.post();
    waiter.get();
}

} // namespace
