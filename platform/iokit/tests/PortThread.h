// A notification port served by a run-loop thread of its own, as the system-events thread
// serves the daemon's: for tests and benchmarks of the notification path.
#pragma once

#include <IOKit/IOKitLib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

class PortThread
{
public:
    PortThread() : port(IONotificationPortCreate(kIOMasterPortDefault))
    {
        std::mutex lock;
        std::condition_variable ready;
        thread = std::thread([&] {
            {
                std::lock_guard<std::mutex> guard(lock);
                loop = CFRunLoopGetCurrent();
                CFRunLoopAddSource(loop, IONotificationPortGetRunLoopSource(port), kCFRunLoopDefaultMode);
                ready.notify_all();
            }
            CFRunLoopRun();
        });
        std::unique_lock<std::mutex> guard(lock);
        ready.wait(guard, [&] { return loop != nullptr; });
    }
    ~PortThread()
    {
        CFRunLoopStop(loop);
        thread.join();
        IONotificationPortDestroy(port);
    }
    PortThread(const PortThread&) = delete;
    PortThread& operator=(const PortThread&) = delete;

    IONotificationPortRef port;
    CFRunLoopRef loop = nullptr;
    std::thread thread;
};
