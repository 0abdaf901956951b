#include "VuSemaphore.h"
#include "VuNativeSemaphorePosix.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <memory>
#include <semaphore.h>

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
    sem_t* semaphore = sem_open(name.c_str(), 0);
    if (semaphore == SEM_FAILED)
        return false;
    sem_close(semaphore);
    return true;
}

TEST(VuSemaphoreTest, EachSemaphoreHasItsOwnNameUntilDestroyed)
{
    std::unique_ptr<VuNativeSemaphorePosix> first(new VuNativeSemaphorePosix());
    std::unique_ptr<VuNativeSemaphorePosix> second(new VuNativeSemaphorePosix());
    const std::string firstName = first->name();
    const std::string secondName = second->name();
    EXPECT_TRUE(IsSemaphoreName(firstName)) << firstName;
    EXPECT_TRUE(IsSemaphoreName(secondName)) << secondName;
    EXPECT_NE(firstName, secondName);
    EXPECT_TRUE(NameExists(firstName));
    first.reset();
    EXPECT_FALSE(NameExists(firstName));
    EXPECT_TRUE(NameExists(secondName));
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
    semaphore.post();
    waiter.get();
}

} // namespace
