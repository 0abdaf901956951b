// The daemon's lines go through the framework application's logger; before the application
// exists and after it is gone nothing is written.
#pragma once

#include <VuApplication.h>
#include <VuLogger.h>

#include <QString>

namespace DaemonLog {

inline Kovix::VuLogger* logger()
{
    Kovix::VuApplication* application = Kovix::VuApplication::GetInstance();
    return application != nullptr ? application->logger() : nullptr;
}

inline void debug(const QString& message, const char* context)
{
    if (Kovix::VuLogger* log = logger())
        log->debug(message.toStdString(), context);
}

inline void info(const QString& message, const char* context)
{
    if (Kovix::VuLogger* log = logger())
        log->info(message.toStdString(), context);
}

inline void info(const QString& message, const QString& context)
{
    if (Kovix::VuLogger* log = logger())
        log->info(message.toStdString(), context.toStdString());
}

inline void warning(const QString& message, const char* context)
{
    if (Kovix::VuLogger* log = logger())
        log->warning(message.toStdString(), context);
}

inline void error(const QString& message, const char* context)
{
    if (Kovix::VuLogger* log = logger())
        log->error(message.toStdString(), context);
}

} // namespace DaemonLog
