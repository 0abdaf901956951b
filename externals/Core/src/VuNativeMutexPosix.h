#pragma once

#include "VuNativeMutex.h"

#include <pthread.h>

namespace Kovix {

class VuNativeMutexPosix : public VuNativeMutex
{
public:
    explicit VuNativeMutexPosix(bool recursive);
    ~VuNativeMutexPosix() override;
    VuNativeMutexPosix(const VuNativeMutexPosix&) = delete;
    VuNativeMutexPosix& operator=(const VuNativeMutexPosix&) = delete;

    void lock() override;
    bool tryLock() override;
    bool tryLock(unsigned int milliseconds) override;
    void unlock() override;

private:
    pthread_mutex_t _mutex;
    // Only wakes timed try-locks: every unlock signals it.
    pthread_cond_t _condition;
    pthread_mutex_t _conditionMutex;
};

} // namespace Kovix
