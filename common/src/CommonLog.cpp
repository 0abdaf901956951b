/*
 * Passes each log message to the installed writer, or to Qt's warning output while none is set;
 * the atomic pointer lets the writer be swapped while other threads log.
 */
#include "CommonLog.h"

#include <QtGlobal>

#include <atomic>

namespace {

std::atomic<CommonLog::Writer> currentWriter{nullptr};

} // namespace

void CommonLog::setWriter(Writer writer)
{
    currentWriter.store(writer, std::memory_order_release);
}

void CommonLog::write(Level level, const QString& message, const char* context)
{
    if (Writer writer = currentWriter.load(std::memory_order_acquire)) {
        writer(level, message, context);
        return;
    }
    const char* word = level == Error ? "ERROR" : level == Warning ? "WARNING" : "INFO";
    qWarning("%s %s : %s", context, word, qUtf8Printable(message));
}
