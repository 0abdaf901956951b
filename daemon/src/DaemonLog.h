// The daemon's lines go through the framework application's logger; before the application
// exists and after it is gone nothing is written.
#pragma once

#include "AppSetting.h"
#include "CommonLog.h"

#include <VuApplication.h>
#include <VuLogger.h>

#include <QString>

namespace DaemonLog {

// Qt text reaches the framework's strings by the 8-bit conversion: one byte per character.
inline std::string ascii(const QString& text)
{
    return text.toLatin1().toStdString();
}

inline Kovix::VuLogger* logger()
{
    Kovix::VuApplication* application = Kovix::VuApplication::GetInstance();
    return application != nullptr ? application->logger() : nullptr;
}

// The application logger does not write debug lines: their texts are not converted then.
inline void debug(const QString& message, const char* context)
{
    Kovix::VuLogger* log = logger();
    if (log != nullptr && log->writes(Kovix::VuLoggerPriorityDebug))
        log->debug(ascii(message), context);
}

inline void info(const QString& message, const char* context)
{
    if (Kovix::VuLogger* log = logger())
        log->info(ascii(message), context);
}

inline void info(const QString& message, const QString& context)
{
    if (Kovix::VuLogger* log = logger())
        log->info(ascii(message), ascii(context));
}

inline void warning(const QString& message, const char* context)
{
    if (Kovix::VuLogger* log = logger())
        log->warning(ascii(message), context);
}

inline void error(const QString& message, const char* context)
{
    if (Kovix::VuLogger* log = logger())
        log->error(ascii(message), context);
}

// A text from outside (a client, a drive, a server, a file of another program), in the one
// form in which it goes into a line: the line stays one line.
inline QString outside(const QString& text)
{
    return QString::fromStdString(Kovix::VuLogger::OutsideText(text.toStdString()));
}

// The lines of the records, the link and the settings store, which may carry a key of a file
// that another program wrote.
inline void commonLine(CommonLog::Level level, const QString& message, const char* context)
{
    if (level == CommonLog::Error)
        error(outside(message), context);
    else if (level == CommonLog::Warning)
        warning(outside(message), context);
    else
        info(outside(message), context);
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
