// The daemon's lines go through the framework application's logger; before the application
// exists and after it is gone nothing is written.
#pragma once

#include "AppSetting.h"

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

// With "Enable_Logs" true the logger writes to "Log_File" as well; otherwise it is left alone.
inline void applyStoredSettings()
{
    AppSetting* settings = AppSetting::instance();
    Kovix::VuLogger* log = logger();
    if (log == nullptr || !settings->contains(QStringLiteral("Enable_Logs")) ||
        !settings->value(QStringLiteral("Enable_Logs")).toBool())
        return;
    log->setType(Kovix::VuLoggerType(Kovix::VuLoggerTypeConsole | Kovix::VuLoggerTypeFile),
                 settings->value(QStringLiteral("Log_File")).toString().toStdString());
}

} // namespace DaemonLog
