#pragma once

#include "VuNativeThread.h"

#include <atomic>
#include <pthread.h>

namespace Kovix {

class VuNativeThreadPosix : public VuNativeThread
{
public:
    VuNativeThreadPosix();
    ~VuNativeThreadPosix() override;
    VuNativeThreadPosix(const VuNativeThreadPosix&) = delete;
    VuNativeThreadPosix& operator=(const VuNativeThreadPosix&) = delete;

    bool isCurrentThread() const override;
    bool start(EntryFunction entry, void* argument, const char* name) override;
    void abort() override;
    void join() override;

    enum NativeState
    {
        Idle = 0,
        Started = 1,
        Joined = 2
    };

private:
    // Runs the entry once the starter has recorded the new thread.
    static void* Trampoline(void* thread);

    // Read by other threads (isCurrentThread); _pthread is written before it becomes Started.
    std::atomic<int> _nativeState;
    pthread_t _pthread;
    EntryFunction _entry;
    void* _argument;
    // Held by the starter around the creation, so that the new thread's entry sees _pthread.
    pthread_mutex_t _startLock;
};

} // namespace Kovix
