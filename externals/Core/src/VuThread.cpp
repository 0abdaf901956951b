/*
 * Runs a subclass's body on a native thread and follows it through an atomic state. start() passes
 * the object to ThreadMethod and polls the state until the new thread has moved it off 0.
 * ThreadMethod registers the thread, runs the body, unregisters it and sends the finished signal.
 */
#include "VuThread.h"

#include "VuApplication.h"
#include "VuAssert.h"
#include "VuNativeThread.h"

namespace Kovix {

namespace {
const char kFile[] = "externals/Core/src/VuThread";
const char kNoNativeThread[] = "*** Error: Cannot create native thread file";
} // namespace

VuThread::VuThread() : _state(0), _thread(VuNativeThread::Create())
{
    // Without a native thread the object only refuses to start.
    VU_CHECK(_thread != NULL, kFile, 28, kNoNativeThread);
}

VuThread::VuThread(const std::string& name) : _state(0), _name(name), _thread(VuNativeThread::Create())
{
    VU_CHECK(_thread != NULL, kFile, 36, kNoNativeThread);
}

VuThread::~VuThread()
{
    // Joining comes first because ThreadMethod still uses this object after the body has returned,
    // to unregister it and send the signal.
    join();
    delete _thread;
    // A thread cancelled in its body never unregistered: no entry may outlive the object.
    if (VuApplication* application = VuApplication::GetInstance())
        application->unregisterThread(this);
}

bool VuThread::start()
{
    if (_thread == nullptr)
        return false;
    // Must precede the native start: a reset made later could wipe out the 1 or 2 set by the new
    // thread and leave the loop below waiting forever.
    _state = 0;
    if (!_thread->start(ThreadMethod, this, _name.empty() ? nullptr : _name.c_str()))
        return false;
    // Tests for 0 rather than for 1, as a short body may already have reached 2 between two polls.
    while (_state.load() == 0)
        VuNativeThread::USleep(100);
    return true;
}

void* VuThread::ThreadMethod(void* argument)
{
    VuThread* thread = static_cast<VuThread*>(argument);
    if (VuApplication* application = VuApplication::GetInstance())
        application->registerThread(thread);
    // Set only after registering, since this is what lets start() return.
    thread->_state = 1;
    thread->run();
    thread->_state = 2;
    if (VuApplication* application = VuApplication::GetInstance())
        application->unregisterThread(thread);
    // Sent last, so isFinished() is already true when receivers are notified.
    thread->_finished.sendVuSignal();
    return nullptr;
}

void VuThread::abort()
{
    if (_thread != nullptr)
        _thread->abort();
}

void VuThread::join()
{
    if (_thread != nullptr)
        _thread->join();
}

void VuThread::stop() {}

bool VuThread::isCurrentThread()
{
    return _thread != nullptr && _thread->isCurrentThread();
}

bool VuThread::isRunning()
{
    return _state.load() == 1;
}

bool VuThread::isFinished()
{
    return _state.load() == 2;
}

void VuThread::USleep(unsigned int microseconds)
{
    VuNativeThread::USleep(microseconds);
}

void VuThread::MSleep(unsigned int milliseconds)
{
    VuNativeThread::MSleep(milliseconds);
}

void VuThread::SSleep(unsigned int seconds)
{
    VuNativeThread::SSleep(seconds);
}

} // namespace Kovix
