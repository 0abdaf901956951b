// The drive transport draws each acquire key with random(); the pass-through driver refuses a
// key of 0, and after five refusals in a row a command goes out unacquired and fails: a
// documented outcome, about once in 35,000 sends, not a fault. A test program that links
// kovix_test_refused_keys counts those runs as they are drawn (the draws are left as they are),
// so that a test that needs a command to succeed can do it again, as a caller would, when that
// outcome and nothing else made it fail.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace KovixTest {

// Runs of five refused keys drawn on one thread, since the program started.
unsigned long RefusedKeyRuns();

// Calls `command` until it answers `success`; a failed answer is tried again only when a run of
// refused keys was drawn during it, at most five times. Answers the last answer.
template <typename Command> auto Retried(Command command, decltype(command()) success = 0)
{
    for (int attempt = 1;; ++attempt) {
        const unsigned long before = RefusedKeyRuns();
        const auto answer = command();
        if (answer == success || RefusedKeyRuns() == before || attempt == 5)
            return answer;
    }
}

// Runs a test's steps, and runs them again, as a caller would do the same again, when they
// failed while a run of refused keys was drawn (at most three times). The failures of the last
// run are the test's.
template <typename Steps> void RetriedSteps(Steps steps)
{
    for (int attempt = 1;; ++attempt) {
        const unsigned long before = RefusedKeyRuns();
        ::testing::TestPartResultArray results;
        {
            ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            steps();
        }
        bool failed = false;
        for (int i = 0; i < results.size(); ++i)
            failed = failed || results.GetTestPartResult(i).failed();
        if (failed && RefusedKeyRuns() != before && attempt < 3)
            continue;
        for (int i = 0; i < results.size(); ++i) {
            const ::testing::TestPartResult& result = results.GetTestPartResult(i);
            if (result.failed())
                ADD_FAILURE_AT(result.file_name() ? result.file_name() : "", result.line_number())
                    << result.message();
        }
        return;
    }
}

} // namespace KovixTest
