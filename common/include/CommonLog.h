// Where the records, the link and the settings store write their log lines. The daemon points
// it at its application logger; until then (and in the launcher) lines go to standard error.
#pragma once

#include <QString>

namespace CommonLog {

enum Level
{
    Info,
    Warning,
    Error
};

using Writer = void (*)(Level level, const QString& message, const char* context);

// Null puts standard error back. Safe to call while other threads log.
void setWriter(Writer writer);

void write(Level level, const QString& message, const char* context);

inline void info(const QString& message, const char* context)
{
    write(Info, message, context);
}

inline void warning(const QString& message, const char* context)
{
    write(Warning, message, context);
}

inline void error(const QString& message, const char* context)
{
    write(Error, message, context);
}

} // namespace CommonLog
