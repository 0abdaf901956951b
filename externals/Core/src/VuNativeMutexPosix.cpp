#include "VuNativeMutexPosix.h"

#include "VuAssert.h"

#include <cerrno>
#include <ctime>
#include <sched.h>
#include <sys/time.h>

namespace Kovix {

namespace {
const char kFile[] = "externals/Core/src/VuNativeMutexPosix";
} // namespace

VuNativeMutex::~VuNativeMutex() = default;

VuNativeMutex* VuNativeMutex::Create(bool recursive)
{
    return new VuNativeMutexPosix(recursive);
}

namespace {

// The attributes of the two kinds of mutex, made once for the process: every framework object
// makes two mutexes, and an event is an object made and freed for every delivery.
struct MutexAttributes
{
    MutexAttributes()
    {
        make(_recursive, PTHREAD_MUTEX_RECURSIVE);
        // Normal mode is the non-recursive type that spins a moment before it sleeps: the locks
        // of the framework guard a counter or a queue for a few instructions, and a thread that
        // would sleep on one held that briefly (a receiver's count, taken by the sending and the
        // receiving loop for every event) pays a kernel wake-up for nothing.
        make(_normal, PTHREAD_MUTEX_ADAPTIVE_NP);
    }
    const pthread_mutexattr_t* of(bool recursive) const { return recursive ? &_recursive : &_normal; }

private:
    static void make(pthread_mutexattr_t& attributes, int type)
    {
        int errorCode = pthread_mutexattr_init(&attributes);
        VU_ASSERT(errorCode == 0, kFile, 36, "*** Error: Couldn't initialize mutex attributes");
        errorCode = pthread_mutexattr_settype(&attributes, type);
        VU_ASSERT(errorCode == 0, kFile, 45, "*** Error: Couldn't set mutex type");
    }

    pthread_mutexattr_t _recursive;
    pthread_mutexattr_t _normal;
};

const MutexAttributes& Attributes()
{
    static const MutexAttributes attributes;
    return attributes;
}

} // namespace

VuNativeMutexPosix::VuNativeMutexPosix(bool recursive, unsigned int sliceMicroseconds)
    : _sliceNanoseconds(sliceMicroseconds * 1000LL)
{
    int errorCode = pthread_mutex_init(&_mutex, Attributes().of(recursive));
    VU_ASSERT(errorCode == 0, kFile, 48, "*** Error: Couldn't initialize mutex");
    errorCode = pthread_mutex_init(&_conditionMutex, nullptr);
    VU_ASSERT(errorCode == 0, kFile, 55, "*** Error: Couldn't initialize conditionnal mutex");
    errorCode = pthread_cond_init(&_condition, nullptr);
    VU_ASSERT(errorCode == 0, kFile, 58, "*** Error: Couldn't initialize condition");
}

VuNativeMutexPosix::~VuNativeMutexPosix()
{
    // Owns a free mutex, or keeps the destroying thread's own hold, then lets it go, so that
    // a mutex held by the destroying thread is destroyed unlocked.
    pthread_mutex_trylock(&_mutex);
    unlock();
    // The thread that let the mutex go before this one took it may still be signalling.
    while (_signalling.load() != 0)
        sched_yield();
    pthread_mutex_destroy(&_conditionMutex);
    pthread_cond_destroy(&_condition);
    pthread_mutex_destroy(&_mutex);
}

void VuNativeMutexPosix::lock()
{
    int errorCode = pthread_mutex_lock(&_mutex);
    VU_ASSERT(errorCode == 0, kFile, 76, "*** Error: Couldn't lock mutex");
}

bool VuNativeMutexPosix::tryLock()
{
    return pthread_mutex_trylock(&_mutex) == 0;
}

bool VuNativeMutexPosix::tryLock(unsigned int milliseconds)
{
    int errorCode = pthread_mutex_lock(&_conditionMutex);
    VU_ASSERT(errorCode == 0, kFile, 94, "*** Error: Couldn't lock conditional mutex");

    timeval now;
    gettimeofday(&now, nullptr);
    long long microseconds = now.tv_usec + (milliseconds % 1000) * 1000LL;
    timespec deadline;
    deadline.tv_sec = now.tv_sec + milliseconds / 1000 + microseconds / 1000000;
    deadline.tv_nsec = (microseconds % 1000000) * 1000;

    // Counted before the first try: an unlock that sees a waiter signals the condition.
    ++_timedWaiters;
    // _conditionMutex is held from the first try until the wait, so no signalled unlock is missed.
    bool locked = pthread_mutex_trylock(&_mutex) == 0;
    while (!locked) {
        // An unlock that read the count just before this waiter was counted sends no signal:
        // the wait is cut into short slices, so that such an unlock is seen within one.
        timespec wake;
        clock_gettime(CLOCK_REALTIME, &wake);
        const long long nanoseconds = wake.tv_nsec + _sliceNanoseconds;
        wake.tv_sec += nanoseconds / 1000000000LL;
        wake.tv_nsec = nanoseconds % 1000000000LL;
        const bool last = wake.tv_sec > deadline.tv_sec ||
                          (wake.tv_sec == deadline.tv_sec && wake.tv_nsec >= deadline.tv_nsec);
        const bool timedOut =
            pthread_cond_timedwait(&_condition, &_conditionMutex, last ? &deadline : &wake) == ETIMEDOUT;
        // Tried once more at the deadline too: a mutex that is free then is taken, whether or
        // not its unlock signalled.
        locked = pthread_mutex_trylock(&_mutex) == 0;
        if (timedOut && last)
            break;
    }
    --_timedWaiters;
    pthread_mutex_unlock(&_conditionMutex);
    return locked;
}

void VuNativeMutexPosix::unlock()
{
    // The condition only wakes timed try-locks, which nothing in the system makes: without one
    // waiting, the mutex is let go alone. The count is read while _mutex is still held, since a
    // thread that takes _mutex next may destroy it at once.
    if (_timedWaiters.load() == 0) {
        const int errorCode = pthread_mutex_unlock(&_mutex);
        VU_ASSERT(errorCode == 0, kFile, 122, "*** Error: Couldn't unlock mutex");
        return;
    }
    unlockAndSignal();
}

void VuNativeMutexPosix::unlockAndSignal()
{
    // _mutex is let go before _conditionMutex is taken, so that a try-lock woken earlier may
    // take it at once; held until the signal, _conditionMutex would hand the mutex back to
    // this thread's next try-lock ahead of every waiter. A thread that takes _mutex next may
    // destroy the mutex at once (the last release of an object): counted while _mutex is
    // still held, this signalling is waited for by the destructor.
    ++_signalling;
    int errorCode = pthread_mutex_unlock(&_mutex);
    VU_ASSERT(errorCode == 0, kFile, 122, "*** Error: Couldn't unlock mutex");
    errorCode = pthread_mutex_lock(&_conditionMutex);
    VU_ASSERT(errorCode == 0, kFile, 125, "*** Error: Couldn't lock conditional mutex");
    errorCode = pthread_cond_signal(&_condition);
    VU_ASSERT(errorCode == 0, kFile, 128, "*** Error: Couldn't lock conditional signal");
    pthread_mutex_unlock(&_conditionMutex);
    --_signalling;
}

} // namespace Kovix
