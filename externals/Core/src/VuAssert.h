// Broken invariants of the framework: one assertion block on standard output, then the caller
// aborts the process or cancels the thread that failed.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace Kovix {

// Prints the assertion block when `condition` is false; returns `condition`.
bool VuCheck(bool condition, const char* conditionText, const char* file, int line, const char* message);

} // namespace Kovix

// The file and line are the ones the failure tables give, so that support can match a report
// to its cause whatever the source layout.
#define VU_CHECK(condition, file, line, message)                                                             \
    ::Kovix::VuCheck((condition), #condition, file, line, message)

// The condition is tested inline: the framework's locks assert on every call.
#define VU_ASSERT(condition, file, line, message)                                                            \
    do {                                                                                                     \
        if (!(condition) && !::Kovix::VuCheck(false, #condition, file, line, message))                       \
            std::abort();                                                                                    \
    } while (0)
