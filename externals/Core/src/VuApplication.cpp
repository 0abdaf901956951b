/*
 * Sets up one process-wide object that owns a main event loop, a native macOS event loop and the
 * logger, and keeps a list of running threads. start() brings up both loops and then signals that
 * it has started; stop() records the exit code and asks both to end, while waitForStop() blocks on
 * the main loop alone. The thread list is shared between threads, so a mutex guards each access to
 * it.
 */
#include "VuApplication.h"

#include "VuAssert.h"
#include "VuFile.h"
#include "VuLogger.h"
#include "VuMutex.h"
#include "VuNativeApplicationMac.h"
#include "VuThreadEventLoop.h"

#include <libproc.h>
#include <unistd.h>

#include <algorithm>

namespace Kovix {

VuApplication* VuApplication::AppInstance = nullptr;

VuApplication::VuApplication(const std::vector<std::string>& arguments)
    : _threadsLock(nullptr), _mainThread(nullptr), _nativeApplication(nullptr), _arguments(arguments),
      _returnValue(0), _logger(nullptr)
{
    // Published before the members are built, so code run by their constructors can already reach
    // the instance through GetInstance().
    AppInstance = this;
    _threadsLock = new VuMutex(VuMutexModeNormal);
    _mainThread = new VuThreadEventLoop("VuApplication-Main-Thread");
    VU_ASSERT(_mainThread != NULL, "externals/Core/src/VuApplication", 51,
              "*** Error: Cannot create main thread");
    _nativeApplication = new VuNativeApplicationMac();
    // Last: the logger takes the main loop as its affinity.
    _logger = new VuLogger(VuLoggerPriorityInfo,
                           static_cast<VuLoggerType>(VuLoggerTypeConsole | VuLoggerTypeFile), std::string());
}

VuApplication::~VuApplication()
{
    if (_mainThread != nullptr) {
        _mainThread->stop();
        _mainThread->join();
        delete _mainThread;
        _mainThread = nullptr;
    }
    if (_nativeApplication != nullptr) {
        _nativeApplication->stop();
        _nativeApplication->join();
        delete _nativeApplication;
        _nativeApplication = nullptr;
    }
    // Deleted only after both loops are joined and gone; from here unregisterThread() sees null
    // and returns without touching the list.
    delete _threadsLock;
    _threadsLock = nullptr;
    AppInstance = nullptr;
    _logger->release();
    _logger = nullptr;
}

VuApplication* VuApplication::GetInstance()
{
    return AppInstance;
}

void VuApplication::start()
{
    _mainThread->start();
    if (_nativeApplication->start())
        _nativeApplication->waitUntilReady();
    _startedSignal.sendVuSignal();
}

void VuApplication::stop(int code)
{
    _returnValue = code;
    _stopSignal.sendVuSignal();
    _mainThread->stop();
    _nativeApplication->stop();
}

// Only notifies listeners of the stop signal; unlike stop(), it neither ends the loops nor sets
// the return value.
void VuApplication::sendStopMessage()
{
    _stopSignal.sendVuSignal();
}

void VuApplication::waitForStop()
{
    _mainThread->join();
}

IONotificationPortRef VuApplication::notificationPort() const
{
    return _nativeApplication != nullptr ? _nativeApplication->notificationPort() : nullptr;
}

CFRunLoopRef VuApplication::systemEventsLoop() const
{
    return _nativeApplication != nullptr ? _nativeApplication->eventsLoop() : nullptr;
}

std::string VuApplication::name()
{
    if (_arguments.empty())
        return std::string();
    return VuFile::fileName(_arguments[0]);
}

// On failure the caller's string is left unchanged.
void VuApplication::execPath(std::string& path)
{
    char buffer[PROC_PIDPATHINFO_MAXSIZE];
    if (proc_pidpath(getpid(), buffer, sizeof(buffer)) > 0)
        path = buffer;
}

void VuApplication::registerThread(VuThread* thread)
{
    VuMutexLocker locker(*_threadsLock);
    _threads.push_back(thread);
}

// A thread that was not registered is ignored, and a pointer registered twice loses both entries.
void VuApplication::unregisterThread(VuThread* thread)
{
    if (_threadsLock == nullptr)
        return;
    VuMutexLocker locker(*_threadsLock);
    _threads.erase(std::remove(_threads.begin(), _threads.end(), thread), _threads.end());
}

VuThread* VuApplication::currentThread() const
{
    VuMutexLocker locker(*_threadsLock);
    for (VuThread* thread : _threads)
        if (thread->isCurrentThread())
            return thread;
    // A caller that matches no registered thread is treated as the main loop, so this result does
    // not prove the caller runs on it.
    return _mainThread;
}

} // namespace Kovix
