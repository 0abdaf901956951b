#include "VuLogger.h"

#include "VuApplication.h"
#include "VuFileBlocks.h"
#include "VuSysInfo.h"

#include <ctime>
#include <sys/types.h>
#include <unistd.h>

namespace Kovix {

namespace {

const long kKeptLogBytes = 500000;

// Creates the file when missing, then opens it for reading and writing at its end.
FILE* OpenAtEnd(const std::string& fileName)
{
    // Append mode creates without truncating. The file is then reopened as "r+" because trimming
    // has to read and to write at the start, while append mode sends every write to the end.
    FILE* file = std::fopen(fileName.c_str(), "a");
    if (file != nullptr)
        std::fclose(file);
    file = std::fopen(fileName.c_str(), "r+");
    if (file != nullptr)
        std::fseek(file, 0, SEEK_END);
    return file;
}

} // namespace

const char VuLogger::TypeName[] = "##vuobjectTypeName";

VuLogger::VuLogger(VuLoggerPriority priority, VuLoggerType type, const std::string& fileName)
    : _file(nullptr), _priority(priority), _type(type), _logCallback(nullptr), _fileName(fileName)
{
    if ((type & VuLoggerTypeFile) && !_fileName.empty()) {
        _file = OpenAtEnd(_fileName);
        if (_file != nullptr) {
            deleteOlderLogs();
            std::fseek(_file, 0, SEEK_END);
        }
    }
    // Set before the first message is queued, so that log runs on the main loop.
    if (VuApplication* application = VuApplication::GetInstance())
        setThreadAffinity(application->mainThread());
    // The callback does not retain the logger: it is deleted only in the logger's destructor, so a
    // reference held here would keep that destructor from ever running. It must exist before the
    // info call below.
    _logCallback = new VuAsyncCallback1<std::string>(this, &VuLogger::log, false);
    info("Start Log", "VuLogger::VuLogger");
}

VuLogger::~VuLogger()
{
    delete _logCallback;
    _logCallback = nullptr;
    if (_file != nullptr)
        std::fclose(_file);
    _file = nullptr;
}

const char* VuLogger::typeName() const
{
    return TypeName;
}

void VuLogger::debug(const std::string& message, const std::string& context) const
{
    produce(VuLoggerPriorityDebug, " DEBUG : ", message, context);
}

void VuLogger::info(const std::string& message, const std::string& context) const
{
    produce(VuLoggerPriorityInfo, " INFO : ", message, context);
}

void VuLogger::warning(const std::string& message, const std::string& context) const
{
    produce(VuLoggerPriorityWarning, " WARNING : ", message, context);
}

void VuLogger::error(const std::string& message, const std::string& context) const
{
    produce(VuLoggerPriorityError, " ERROR : ", message, context);
}

void VuLogger::produce(VuLoggerPriority level, const char* levelWord, const std::string& message,
                       const std::string& context) const
{
    // Tested before any text is built, so a filtered message costs little.
    if (!writes(level))
        return;
    // The time is that of the call, not of the later write.
    std::string line = date();
    line += context;
    line += levelWord;
    line += message;
    _logCallback->invoke(line);
}

// Makes control characters and Unicode line breaks visible, so that the text stays on one line.
// Produce does not apply it; callers do so themselves for text that needs it.
std::string VuLogger::OutsideText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    const size_t size = text.size();
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Past the end the value is 0, which matches none of the sequences below, so a cut-off
        // sequence is copied as it is.
        const unsigned char next = i + 1 < size ? static_cast<unsigned char>(text[i + 1]) : 0;
        const unsigned char third = i + 2 < size ? static_cast<unsigned char>(text[i + 2]) : 0;
        char escape[8];
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof(escape), "\\x%02X", c);
            out += escape;
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // The C1 controls, in UTF-8; U+0085 ends a line for many readers.
            std::snprintf(escape, sizeof(escape), "\\u%04X", next);
            out += escape;
            i += 1;
        } else if (c == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {
            out += third == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string VuLogger::date() const
{
    timeval now = VuSysInfo::GetTime();
    time_t seconds = now.tv_sec;
    tm local;
    localtime_r(&seconds, &local); // lines are formatted on many threads at once
    return DatePrefix(local, static_cast<int>(now.tv_usec / 1000));
}

std::string VuLogger::DatePrefix(const tm& local, int milliseconds)
{
    char prefix[64];
    // tm counts months from 0 and years from 1900: tm_mon 0 prints 01 and tm_year 100 prints 2000.
    std::snprintf(prefix, sizeof(prefix), "%02d/%02d/%d, %02d:%02d:%02d:%03d : ", local.tm_mday,
                  local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                  milliseconds);
    return prefix;
}

void VuLogger::log(std::string line)
{
    VuMutexLocker locker(_fileLock);
    const VuLoggerType type = _type.load();
    if ((type & VuLoggerTypeFile) && _file != nullptr) {
        if (!_fileName.empty()) {
            // Someone removed or moved the file: start a new one under the same name. Its
            // existence is asked of the system alone, which costs a line far less than an open.
            if (access(_fileName.c_str(), F_OK) != 0) {
                std::fclose(_file);
                _file = OpenAtEnd(_fileName);
            }
        }
        if (_file != nullptr) {
            if (std::fwrite(line.data(), 1, line.size(), _file) != line.size()) {
                // The line is lost; the next one goes to a fresh file.
                std::fclose(_file);
                _file = OpenAtEnd(_fileName);
            } else {
                std::fputc('\n', _file);
                std::fflush(_file);
            }
        }
    }
    if (type & VuLoggerTypeConsole) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

void VuLogger::setType(VuLoggerType type, const std::string& fileName)
{
    {
        // Name, type and stream change under one hold, so log never sees a mixture. Lines still
        // queued from before go to the new destination.
        VuMutexLocker locker(_fileLock);
        _fileName = fileName;
        _type = type;
        if (_file != nullptr)
            std::fclose(_file);
        _file = nullptr;
        if ((type & VuLoggerTypeFile) && !_fileName.empty())
            _file = OpenAtEnd(_fileName);
    }
    info("Start Log", "VuLogger::setType");
}

void VuLogger::deleteOlderLogs()
{
    if (_file == nullptr)
        return;
    std::fseek(_file, 0, SEEK_END);
    const long size = std::ftell(_file);
    if (size <= kKeptLogBytes)
        return;
    // At 700000 bytes, the range from 200000 on moves to the start and the file is cut to 500000.
    // The cut counts bytes, so the first kept line may be partial.
    VuCopyFileBytes(_file, size - kKeptLogBytes, 0, kKeptLogBytes, VuCopyFrontToBack);
    // The moved bytes must leave the buffer before the file is cut through its descriptor.
    std::fflush(_file);
    if (ftruncate(fileno(_file), kKeptLogBytes) == 0)
        std::fseek(_file, 0, SEEK_END);
}

} // namespace Kovix
