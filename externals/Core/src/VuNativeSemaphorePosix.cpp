#include "VuNativeSemaphorePosix.h"

#include "VuAssert.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Kovix {

namespace {

const char kFile[] = "externals/Core/src/VuNativeSemaphorePosix";
const char kNameTemplate[] = "sem_XXXXXX";
const int kSuffixLength = 6;

// Fills the six X of the name template. mktemp would test the names against the current
// folder, not against the semaphores, so the suffix is drawn here and the open below refuses
// a name that is taken.
void FillSuffix(char* name)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<unsigned long long> counter{0};
    unsigned long long value = counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL;
    value ^= static_cast<unsigned long long>(getpid()) << 32;
    value ^= static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    value *= 0xBF58476D1CE4E5B9ULL;
    char* suffix = name + std::strlen(name) - kSuffixLength;
    for (int i = 0; i < kSuffixLength; ++i) {
        suffix[i] = kAlphabet[value % (sizeof(kAlphabet) - 1)];
        value /= sizeof(kAlphabet) - 1;
    }
}

} // namespace

VuNativeSemaphore::~VuNativeSemaphore() = default;

VuNativeSemaphore* VuNativeSemaphore::Create()
{
    return new VuNativeSemaphorePosix();
}

VuNativeSemaphorePosix::VuNativeSemaphorePosix() : _semaphore(SEM_FAILED)
{
    for (int attempt = 0; attempt < 100 && _semaphore == SEM_FAILED; ++attempt) {
        std::memcpy(_semaphoreName, kNameTemplate, sizeof(kNameTemplate));
        FillSuffix(_semaphoreName);
        _semaphore = sem_open(_semaphoreName, O_CREAT | O_EXCL, 0002, 0);
        if (_semaphore == SEM_FAILED && errno != EEXIST)
            break;
    }
    if (_semaphore == SEM_FAILED)
        _semaphore = NULL;
    VU_ASSERT(_semaphore != NULL, kFile, 40, "*** Error: Couldn't create semaphore");
    // Only this process uses it, through the handle: without its name in the system, a
    // process that aborts or is killed leaves no semaphore behind. Left until destruction,
    // every crash would keep its loops' semaphores until the next boot, until the system's
    // limit refused new ones.
    sem_unlink(_semaphoreName);
}

VuNativeSemaphorePosix::~VuNativeSemaphorePosix()
{
    sem_close(_semaphore);
}

void VuNativeSemaphorePosix::wait()
{
    int ret;
    do {
        ret = sem_wait(_semaphore);
    } while (ret != 0 && errno == EINTR); // a signal handler ran: not a failure
    VU_ASSERT(ret == 0, kFile, 57, "*** Error: sem_wait error");
}

void VuNativeSemaphorePosix::post()
{
    int ret = sem_post(_semaphore);
    VU_ASSERT(ret == 0, kFile, 63, "*** Error: sem_post error");
}

bool VuNativeSemaphorePosix::tryWait()
{
    return sem_trywait(_semaphore) == 0;
}

} // namespace Kovix
