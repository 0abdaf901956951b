// Waiting in tests for a condition rather than for a fixed time: the event loop runs meanwhile.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <functional>

namespace KovixTest {

// Runs the event loop until condition() holds (true) or timeoutMs pass (false).
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace KovixTest
