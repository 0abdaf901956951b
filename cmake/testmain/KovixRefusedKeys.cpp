#include "KovixRefusedKeys.h"

#include <atomic>
#include <dlfcn.h>

namespace {
std::atomic<unsigned long> runs{0};
}

// Every random() of the program comes here first; the value is the system's own.
extern "C" long random()
{
    static const auto drawn = reinterpret_cast<long (*)()>(dlsym(RTLD_NEXT, "random"));
    thread_local int refusedInARow = 0;
    const long value = drawn();
    if (value % 8 != 0) {
        refusedInARow = 0;
    } else if (++refusedInARow == 5) {
        refusedInARow = 0;
        ++runs;
    }
    return value;
}

unsigned long KovixTest::RefusedKeyRuns()
{
    return runs;
}
