#pragma once

#include "VuAsyncCallback.h"
#include "VuMutex.h"
#include "VuObject.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace Kovix {

enum VuLoggerPriority : int32_t
{
    VuLoggerPriorityDebug = 0,
    VuLoggerPriorityInfo = 1,
    VuLoggerPriorityWarning = 2,
    VuLoggerPriorityError = 3
};

// Bit set: 3 is both outputs, 0 silences the logger.
enum VuLoggerType : int32_t
{
    VuLoggerTypeConsole = 1,
    VuLoggerTypeFile = 2
};

// The log. Lines are formatted on the caller's thread and written, one at a time and in the
// order queued, on the application's main loop, to standard output and/or the log file.
class VuLogger : public VuObject
{
public:
    VuLogger(VuLoggerPriority priority, VuLoggerType type, const std::string& fileName);
    ~VuLogger() override;
    VuLogger(const VuLogger&) = delete;
    VuLogger& operator=(const VuLogger&) = delete;

    const char* typeName() const override;

    void debug(const std::string& message, const std::string& context) const;
    void info(const std::string& message, const std::string& context) const;
    void warning(const std::string& message, const std::string& context) const;
    void error(const std::string& message, const std::string& context) const;

    // Whether a line of this level is produced now: callers test it before they build the
    // texts of a line that may not be written (the command set's debug lines, for instance).
    bool writes(VuLoggerPriority level) const { return _priority.load() <= level && _type.load() != 0; }

    void setType(VuLoggerType type, const std::string& fileName);
    void setPriority(VuLoggerPriority priority) { _priority = priority; }
    VuLoggerType type() { return _type; }
    // "dd/mm/yyyy, hh:mm:ss:mmm : " for now.
    std::string date() const;
    // The same prefix for a given local time.
    static std::string DatePrefix(const tm& local, int milliseconds);
    // The one form in which a text from outside (a client, a drive, a server, a file of
    // another program) goes into a line, so that the line stays one line: CR, LF, tab and the
    // other control characters, and the Unicode line and paragraph separators, are written as
    // escapes ("\n", "\x1B", "\u2028"); everything else is kept.
    static std::string OutsideText(const std::string& text);

    // Writes one line; runs on the main loop.
    void log(std::string line);
    // Keeps the last 500000 bytes of an open log file that is longer.
    void deleteOlderLogs();

    static const char TypeName[];

private:
    void produce(VuLoggerPriority level, const char* levelWord, const std::string& message,
                 const std::string& context) const;
    // Opens _fileName for appending at its end, creating it when missing.
    void openFile();

    FILE* _file;
    std::atomic<VuLoggerPriority> _priority;
    std::atomic<VuLoggerType> _type;
    VuAsyncCallback1<std::string>* _logCallback;
    std::string _fileName;
    VuMutex _fileLock;
};

} // namespace Kovix
