#pragma once

#include "VuNativeMutex.h"
#include "VuRecycledMemory.h"

#include <atomic>
#include <pthread.h>

namespace Kovix {

class VuNativeMutexPosix : public VuNativeMutex
{
public:
    // A timed try-lock sleeps at most `sliceMicroseconds` at a time before it looks again by
    // itself; tests stretch it to see what the unlock's signal alone does.
    explicit VuNativeMutexPosix(bool recursive, unsigned int sliceMicroseconds = 1000);
    ~VuNativeMutexPosix() override;
    VuNativeMutexPosix(const VuNativeMutexPosix&) = delete;
    VuNativeMutexPosix& operator=(const VuNativeMutexPosix&) = delete;

    // Every framework object has two: their memory is recycled with the objects'.
    static void* operator new(std::size_t size) { return VuRecycledMemory::take(size); }
    static void operator delete(void* block, std::size_t size) { VuRecycledMemory::give(block, size); }

    void lock() override;
    bool tryLock() override;
    bool tryLock(unsigned int milliseconds) override;
    void unlock() override;

private:
    // Both lock words share the first cache line: every unlock takes both.
    pthread_mutex_t _mutex;
    pthread_mutex_t _conditionMutex;
    // Only wakes timed try-locks: an unlock signals it while one waits.
    pthread_cond_t _condition;
    // The timed try-locks under way; changed under _conditionMutex.
    std::atomic<int> _timedWaiters{0};
    // The unlocks still signalling after they let _mutex go.
    std::atomic<int> _signalling{0};
    const long long _sliceNanoseconds;

    // Lets _mutex go, then signals _condition under _conditionMutex.
    void unlockAndSignal();
};

} // namespace Kovix
