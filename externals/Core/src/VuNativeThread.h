#pragma once

namespace Kovix {

// Platform thread behind VuThread.
class VuNativeThread
{
public:
    typedef void* (*EntryFunction)(void*);

    virtual ~VuNativeThread();
    virtual bool isCurrentThread() const = 0;
    // Runs entry(argument) on a new thread; `name` is informative only.
    virtual bool start(EntryFunction entry, void* argument, const char* name) = 0;
    // Cancels a started, not yet joined thread; it will not be joined afterwards.
    virtual void abort() = 0;
    // Waits for a started, not yet joined thread.
    virtual void join() = 0;

    // A new VuNativeThreadPosix.
    static VuNativeThread* Create();

    static void USleep(unsigned int microseconds);
    static void MSleep(unsigned int milliseconds);
    static void SSleep(unsigned int seconds);
};

} // namespace Kovix
