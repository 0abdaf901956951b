#pragma once

#include "VuSignal.h"

#include <atomic>
#include <string>

namespace Kovix {

class VuNativeThread;

// A framework thread: registered with the application while its body runs, `_finished`
// sent once the body has returned. Not a VuObject; its owner deletes it, which joins it.
class VuThread
{
public:
    VuThread();
    explicit VuThread(const std::string& name);
    virtual ~VuThread();
    VuThread(const VuThread&) = delete;
    VuThread& operator=(const VuThread&) = delete;

    virtual void run() = 0;

    // Returns once the new thread has registered itself and is about to run its body.
    bool start();
    static void* ThreadMethod(void* thread);
    // Cancels a running thread; a cancelled thread is not joined by the destructor.
    void abort();
    void join();
    void stop();

    bool isCurrentThread();
    bool isRunning();
    bool isFinished();
    const std::string& name() const { return _name; }
    void setName(const std::string& name) { _name = name; }

    static void USleep(unsigned int microseconds);
    static void MSleep(unsigned int milliseconds);
    static void SSleep(unsigned int seconds);

private:
    VuSignal0<void> _finished;
    // 0 before the body runs, 1 while it runs, 2 once it has returned.
    std::atomic<int> _state;
    std::string _name;
    VuNativeThread* _thread;
};

} // namespace Kovix
