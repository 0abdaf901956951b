// Collects what the shared code logs while it lives, as "context LEVEL : message".
#pragma once

#include "CommonLog.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

// Gathers log lines by installing a static writer, so the list behind it is static too and belongs
// to no single object. Two captures alive together would share one list, and the first to be
// destroyed would remove the writer for both.
class CommonLogCapture
{
public:
    CommonLogCapture()
    {
        QMutexLocker locker(&lock());
        // Emptied before the writer goes in, so lines left over from an earlier capture cannot
        // appear in this one.
        store().clear();
        CommonLog::setWriter(&record);
    }
    ~CommonLogCapture() { CommonLog::setWriter(nullptr); }
    CommonLogCapture(const CommonLogCapture&) = delete;
    CommonLogCapture& operator=(const CommonLogCapture&) = delete;

    QStringList lines() const
    {
        QMutexLocker locker(&lock());
        // The copy is made under the mutex, so a caller can walk the result while other threads
        // keep logging.
        return store();
    }

private:
    static void record(CommonLog::Level level, const QString& message, const char* context)
    {
        const char* word = level == CommonLog::Error     ? "ERROR"
                           : level == CommonLog::Warning ? "WARNING"
                                                         : "INFO";
        QMutexLocker locker(&lock());
        store() << QStringLiteral("%1 %2 : %3").arg(QLatin1String(context), QLatin1String(word), message);
    }
    static QMutex& lock()
    {
        static QMutex mutex;
        return mutex;
    }
    static QStringList& store()
    {
        static QStringList lines;
        return lines;
    }
};
