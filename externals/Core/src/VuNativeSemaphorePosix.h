#pragma once

#include "VuNativeSemaphore.h"

#include <semaphore.h>

namespace Kovix {

// A named POSIX semaphore ("sem_" and six characters), unlinked as soon as it is open.
class VuNativeSemaphorePosix : public VuNativeSemaphore
{
public:
    VuNativeSemaphorePosix();
    ~VuNativeSemaphorePosix() override;
    VuNativeSemaphorePosix(const VuNativeSemaphorePosix&) = delete;
    VuNativeSemaphorePosix& operator=(const VuNativeSemaphorePosix&) = delete;

    void wait() override;
    void post() override;
    bool tryWait() override;

    const char* name() const { return _semaphoreName; }

private:
    sem_t* _semaphore;
    char _semaphoreName[11];
};

} // namespace Kovix
