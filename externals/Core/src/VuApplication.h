#pragma once

#include "VuSignal.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <string>
#include <vector>

namespace Kovix {

class VuLogger;
class VuMutex;
class VuNativeApplicationMac;
class VuThread;
class VuThreadEventLoop;

// The process-wide framework application: the main event loop ("VuApplication-Main-Thread"),
// the system-events thread with the notification port, the registry of running framework
// threads and the application logger. It must exist before any framework thread starts and
// outlive every thread that logs.
class VuApplication
{
public:
    explicit VuApplication(const std::vector<std::string>& arguments);
    // Stops and joins both threads, then releases the logger.
    virtual ~VuApplication();
    VuApplication(const VuApplication&) = delete;
    VuApplication& operator=(const VuApplication&) = delete;

    static VuApplication* GetInstance();

    // Returns once the main loop runs and the notification port exists (or could not be made).
    void start();
    // Stops both threads without joining them.
    void stop(int code);
    void sendStopMessage();
    void waitForStop();

    VuThreadEventLoop* mainThread() const { return _mainThread; }
    VuLogger* logger() const { return _logger; }
    IONotificationPortRef notificationPort() const;
    CFRunLoopRef systemEventsLoop() const;
    std::vector<std::string> arguments() const { return _arguments; }
    int returnValue() { return _returnValue; }
    std::string name();
    // The running executable's path; `path` is left as it was when the system cannot tell.
    void execPath(std::string& path);

    void registerThread(VuThread* thread);
    void unregisterThread(VuThread* thread);
    // The registered thread the caller runs on, else the main loop.
    VuThread* currentThread() const;

private:
    static VuApplication* AppInstance;

    VuSignal0<void> _startedSignal;
    VuSignal0<void> _stopSignal;
    VuMutex* _threadsLock;
    std::vector<VuThread*> _threads;
    VuThreadEventLoop* _mainThread;
    VuNativeApplicationMac* _nativeApplication;
    std::vector<std::string> _arguments;
    int _returnValue;
    VuLogger* _logger;
};

} // namespace Kovix
