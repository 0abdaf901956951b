// What every program of the thread build carries besides the checker itself.
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>
#include <sched.h>
#include <sys/prctl.h>

#include <cstdarg>
#include <cstring>

// The checker's: what this thread reads and writes from now on is not looked at, or again.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

namespace {

template <typename Function> Function next(const char* name)
{
    // The checker's own, which does its bookkeeping around the system's.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Ends the ignoring when its thread ends, as the checker wants of every thread.
struct IgnoredThread
{
    IgnoredThread() { __tsan_ignore_thread_begin(); }
    ~IgnoredThread() { __tsan_ignore_thread_end(); }
};

} // namespace

// Child processes. Qt starts every QProcess child with clone(CLONE_VM | CLONE_VFORK): the child
// runs in the parent's memory, on the parent thread's state, until it executes the program. The
// checker takes every clone for a fork and readies the child for it in that shared memory: the
// parent thread then ignores every access and synchronisation from there on, and the next thread
// the process starts kills it as a thread started after a multi-threaded fork. Here the child
// gets a copy of the memory instead, as after a fork, so the checker's preparations stay in the
// child, which does nothing but execute the program. The parent still waits until it has
// (CLONE_VFORK).
extern "C" int clone(int (*function)(void*), void* stack, int flags, void* argument, ...) noexcept
{
    va_list rest;
    va_start(rest, argument);
    void* parentTid = va_arg(rest, void*);
    void* tls = va_arg(rest, void*);
    void* childTid = va_arg(rest, void*);
    va_end(rest);

    using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
    static const Clone real = next<Clone>("clone");
    if ((flags & (CLONE_VM | CLONE_VFORK | CLONE_THREAD)) == (CLONE_VM | CLONE_VFORK))
        flags &= ~CLONE_VM;
    return real(function, stack, flags, argument, parentTid, tls, childTid);
}

// Qt's own worker threads: its thread pools (which our code never gives work) and the network
// access manager's worker, which runs the HTTP exchanges of the mail sender's requests. Both run
// only Qt's code, built without the checker, and hand their data to and from other threads
// through Qt's unseen locks; the reports between them and the threads they serve have no symbol
// in either stack, so no suppression can name them. A QThread names itself when it starts, with
// the name Qt gave it: that is where such a thread is told to the checker as uninstrumented, as
// its code is. Its synchronisation stays seen.
extern "C" int prctl(int option, ...) noexcept
{
    va_list rest;
    va_start(rest, option);
    const unsigned long argument2 = va_arg(rest, unsigned long);
    const unsigned long argument3 = va_arg(rest, unsigned long);
    const unsigned long argument4 = va_arg(rest, unsigned long);
    const unsigned long argument5 = va_arg(rest, unsigned long);
    va_end(rest);

    using Prctl = int (*)(int, ...);
    static const Prctl real = next<Prctl>("prctl");
    if (option == PR_SET_NAME && argument2 != 0) {
        const char* name = reinterpret_cast<const char*>(argument2);
        if (std::strcmp(name, "Thread (pooled)") == 0 || std::strcmp(name, "QNetworkAccessManager thread") == 0)
            static thread_local IgnoredThread ignored;
    }
    return real(option, argument2, argument3, argument4, argument5);
}
