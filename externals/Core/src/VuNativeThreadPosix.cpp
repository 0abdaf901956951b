/*
 * Runs one entry function on a pthread and sees that the thread is either joined or detached, not
 * both. start() records the entry and the handle under _startLock, and the new thread passes
 * through the same lock before it calls the entry. From then on _nativeState decides: join() and
 * abort() each try to move it out of Started, and only the one that succeeds uses the handle.
 */
#include "VuNativeThreadPosix.h"

#include "VuAssert.h"

#include <unistd.h>

namespace Kovix {

VuNativeThread::~VuNativeThread() = default;

VuNativeThread* VuNativeThread::Create()
{
    return new VuNativeThreadPosix();
}

void VuNativeThread::USleep(unsigned int microseconds)
{
    usleep(microseconds);
}

void VuNativeThread::MSleep(unsigned int milliseconds)
{
    usleep(milliseconds * 1000);
}

void VuNativeThread::SSleep(unsigned int seconds)
{
    sleep(seconds);
}

VuNativeThreadPosix::VuNativeThreadPosix()
    : _nativeState(Idle), _pthread(), _entry(nullptr), _argument(nullptr)
{
    pthread_mutex_init(&_startLock, nullptr);
}

VuNativeThreadPosix::~VuNativeThreadPosix()
{
    // Blocks until the entry has ended if the thread is still Started; after abort() or an earlier
    // join() it does nothing.
    join();
    _nativeState = Idle;
    pthread_mutex_destroy(&_startLock);
}

void* VuNativeThreadPosix::Trampoline(void* argument)
{
    VuNativeThreadPosix* thread = static_cast<VuNativeThreadPosix*>(argument);
    // Waits until start() has stored _pthread and set Started, so isCurrentThread() can already
    // answer true when the entry begins.
    pthread_mutex_lock(&thread->_startLock);
    EntryFunction entry = thread->_entry;
    void* entryArgument = thread->_argument;
    pthread_mutex_unlock(&thread->_startLock);
    return entry(entryArgument);
}

bool VuNativeThreadPosix::isCurrentThread() const
{
    // The state is tested first because _pthread holds no thread's handle before Started.
    return _nativeState.load() == Started && pthread_equal(_pthread, pthread_self());
}

bool VuNativeThreadPosix::start(EntryFunction entry, void* argument, const char* /*name*/)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int scopeSetRes = pthread_attr_setscope(&attributes, PTHREAD_SCOPE_SYSTEM);
    if (!VU_CHECK(scopeSetRes == 0, "externals/Core/src/VuNativeThreadPosix", 73,
                  "*** Error: pthread_attr_setscope error"))
        abort(); // nothing runs yet: this only keeps the state idle
    pthread_mutex_lock(&_startLock);
    _entry = entry;
    _argument = argument;
    pthread_t thread;
    bool created = pthread_create(&thread, &attributes, Trampoline, this) == 0;
    pthread_attr_destroy(&attributes);
    if (created) {
        _pthread = thread;
        _nativeState = Started;
    }
    pthread_mutex_unlock(&_startLock);
    return created;
}

void VuNativeThreadPosix::abort()
{
    int expected = Started;
    if (_nativeState.compare_exchange_strong(expected, Idle)) {
        pthread_cancel(_pthread);
        // Never joined from now on: let the system reclaim it once it ends.
        pthread_detach(_pthread);
    }
}

void VuNativeThreadPosix::join()
{
    int expected = Started;
    // Joined is set before the wait, so isCurrentThread() answers false from here on, even while
    // the entry is still finishing.
    if (_nativeState.compare_exchange_strong(expected, Joined))
        pthread_join(_pthread, nullptr);
}

} // namespace Kovix
