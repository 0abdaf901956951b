#include "SettingsFile.h"

#include "CommonLog.h"
#include "PropertyListFormat.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether fd is still the file that stands under name (a holder may have removed it).
bool isNamedFile(int fd, const QByteArray& name)
{
    struct stat held;
    struct stat named;
    // An inode number is unique only within its device, so both are compared. If the name is gone,
    // stat fails and the answer is false.
    return ::fstat(fd, &held) == 0 && ::stat(name.constData(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// Accepts ASCII letters only. Empty text passes, so the caller has to check the length itself.
bool isLetters(QStringView text)
{
    for (QChar c : text) {
        if (!((c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
              (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))))
            return false;
    }
    return true;
}

// The beginning of what the property-list writer writes.
bool isPropertyListOutput(const QByteArray& bytes)
{
    return bytes.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
}

bool stampOf(const QString& path, SettingsFile::Stamp& stamp)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    stamp.device = quint64(info.st_dev);
    stamp.inode = quint64(info.st_ino);
    stamp.size = qint64(info.st_size);
    stamp.modifiedSeconds = qint64(info.st_mtim.tv_sec);
    stamp.modifiedNanoseconds = qint64(info.st_mtim.tv_nsec);
    return true;
}

std::unique_ptr<QSettings> openSettings(const QString& path)
{
    auto settings = std::make_unique<QSettings>(path, PropertyListFormat::format());
    // Every access synchronises under the store's lock. A settings object that belongs to a
    // thread would also flush itself from that thread's event loop, outside the lock: give it none.
    settings->moveToThread(nullptr);
    return settings;
}

} // namespace

SettingsWriterLock::SettingsWriterLock(const QString& settingsFile, int timeoutMs, bool createFolder)
    : _path(settingsFile + QStringLiteral(".write.lock"))
{
    // Without the folder the open below fails and the lock stays untaken, so merely opening a
    // store creates no folders.
    if (createFolder)
        QDir().mkpath(QFileInfo(_path).absolutePath());
    const QByteArray name = QFile::encodeName(_path);
    const QDeadlineTimer deadline(timeoutMs);
    int fd = -1;
    while (true) {
        if (fd < 0) {
            // The descriptor closes on exec: a program started meanwhile would otherwise inherit
            // it and keep the lock alive after we let go.
            fd = ::open(name.constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0)
                return;
        }
        // The call does not block, since a blocking one could not keep to the deadline. The loop
        // tries again every 2 ms, and at least once even with a timeout of 0.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (isNamedFile(fd, name)) {
                _fd = fd;
                return;
            }
            // Its last holder removed it meanwhile: lock the one that stands there now.
            ::close(fd);
            fd = -1;
            continue;
        }
        // Another holder or an interrupting signal is worth another try; any other error ends the
        // attempt at once. _fd then stays -1, which isLocked reports as false.
        if ((errno != EWOULDBLOCK && errno != EINTR) || deadline.hasExpired()) {
            ::close(fd);
            return;
        }
        QThread::msleep(2);
    }
}

SettingsWriterLock::~SettingsWriterLock()
{
    // A lock that was never taken leaves the file alone, because it may belong to another writer.
    if (_fd < 0)
        return;
    // Removed while still held, so that no one locks a file that is about to go.
    ::unlink(QFile::encodeName(_path).constData());
    ::close(_fd);
}

bool SettingsFileCleanup::removeStaleLibraryLock(const QString& settingsFile, const char* context)
{
    const QString path = settingsFile + QStringLiteral(".lock");
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    // A missing file counts as none left. One that exists but cannot be opened may still be in
    // use, so the answer is false.
    if (fd < 0)
        return errno == ENOENT;
    bool noneLeft = false;
    bool removed = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Between the open and the lock, the file may have been replaced by another writer's. The
        // name is removed only if it still leads to the file locked here.
        removed = isNamedFile(fd, name) && ::unlink(name.constData()) == 0;
        // Also true when its owner removed the file in the meantime; only our own removal is
        // logged.
        noneLeft = removed || !QFileInfo::exists(path);
    }
    ::close(fd);
    if (removed)
        CommonLog::info(QStringLiteral("Removed the lock file %1, which no running process holds").arg(path),
                        context);
    return noneLeft;
}

void SettingsFileCleanup::removeTemporaryFiles(const QString& settingsFile,
                                               const std::function<bool(const QByteArray&)>& isWriterOutput,
                                               const char* context)
{
    const QFileInfo info(settingsFile);
    const QDir folder = info.absoluteDir();
    const QString prefix = info.fileName() + QLatin1Char('.');
    const QStringList entries = folder.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& entry : entries) {
        // For "a.plist" the prefix "a.plist." has 8 characters, so a match has 14. "a.plist.lock"
        // has 12 and "a.plist.write.lock" 18, so both lock files are passed over.
        if (entry.size() != prefix.size() + 6 || !entry.startsWith(prefix) ||
            !isLetters(QStringView(entry).mid(prefix.size())))
            continue;
        const QString path = folder.filePath(entry);
        QFile file(path);
        // The size is checked first, so that a huge file is never loaded into memory.
        if (file.size() > PropertyListFormat::MaxFileSize || !file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = file.readAll();
        file.close();
        // The name alone is not enough: "a.plist.backup" ends in six letters too, so the contents
        // are checked as well.
        if ((bytes.isEmpty() || isWriterOutput(bytes)) && QFile::remove(path))
            CommonLog::info(
                QStringLiteral("Removed %1, left behind by a writer that no longer runs").arg(path), context);
    }
}

namespace {

struct DamagedCopy
{
    QString time;
    int number; // of the copies kept within one second: the first has none (1), then 2, 3...
    QString name;
};

// The kept copies of a damaged settings file, oldest first.
std::vector<DamagedCopy> damagedCopies(const QString& settingsFile)
{
    const QFileInfo info(settingsFile);
    const QRegularExpression copyName(
        QLatin1Char('^') + QRegularExpression::escape(SettingsFile::damagedName(info.fileName(), {})) +
        QStringLiteral("(\\d{8}-\\d{6})(?:-(\\d{1,9}))?$"));
    std::vector<DamagedCopy> copies;
    const QStringList entries = info.absoluteDir().entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& entry : entries) {
        const QRegularExpressionMatch match = copyName.match(entry);
        if (match.hasMatch())
            copies.push_back(
                {match.captured(1), match.capturedLength(2) > 0 ? match.captured(2).toInt() : 1, entry});
    }
    std::sort(copies.begin(), copies.end(), [](const DamagedCopy& a, const DamagedCopy& b) {
        return a.time != b.time ? a.time < b.time : a.number < b.number;
    });
    return copies;
}

} // namespace

void SettingsFileCleanup::removeOldDamagedCopies(const QString& settingsFile, int keep, const char* context,
                                                 const QString& newest)
{
    std::vector<DamagedCopy> copies = damagedCopies(settingsFile);
    // The copy just made stays, whatever the clock said when it was named.
    const auto made = std::find_if(copies.begin(), copies.end(),
                                   [&](const DamagedCopy& copy) { return copy.name == newest; });
    if (made != copies.end())
        std::rotate(made, made + 1, copies.end());
    const QDir folder = QFileInfo(settingsFile).absoluteDir();
    for (size_t i = 0; i + size_t(keep) < copies.size(); ++i) {
        const QString path = folder.filePath(copies[i].name);
        if (QFile::remove(path))
            CommonLog::info(QStringLiteral("Removed %1, an older copy of a damaged settings file: the newest "
                                           "%2 are kept")
                                .arg(path)
                                .arg(keep),
                            context);
    }
}

void SettingsFileCleanup::removeLeftovers(const QString& settingsFile,
                                          const std::function<bool(const QByteArray&)>& isWriterOutput,
                                          const char* context)
{
    // While the library's lock is held, its writer may be writing a temporary file.
    if (removeStaleLibraryLock(settingsFile, context))
        removeTemporaryFiles(settingsFile, isWriterOutput, context);
    removeOldDamagedCopies(settingsFile, SettingsFile::KeptDamagedCopies, context);
}

SettingsFile::SettingsFile(const QString& path) : _path(path)
{
    const char* context = "AppSetting::AppSetting";
    {
        // If the lock cannot be had in time, only the cleanup is skipped; the settings are still
        // read.
        const SettingsWriterLock lock(_path, SettingsWriterLock::WaitMs, false);
        if (lock.isLocked())
            SettingsFileCleanup::removeLeftovers(_path, isPropertyListOutput, context);
    }
    // The settings object reads the file once it is built.
    const PropertyListFormat::ReadWatch watch;
    // The watch has to exist before this call, or it would miss the read that it reports on.
    _settings = openSettings(path);
    noteRead(watch, context);
}

SettingsFile::~SettingsFile() = default;

QString SettingsFile::damagedName(const QString& path, const QString& time)
{
    return path + QStringLiteral(".damaged-") + time;
}

bool SettingsFile::Stamp::operator==(const Stamp& other) const
{
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedSeconds == other.modifiedSeconds && modifiedNanoseconds == other.modifiedNanoseconds;
}

void SettingsFile::reload(const char* context)
{
    const PropertyListFormat::ReadWatch watch;
    _settings->sync();
    noteRead(watch, context);
}

void SettingsFile::noteRead(const PropertyListFormat::ReadWatch& watch, const char* context)
{
    // The library reads a file again only once it changed: one line per damaged content.
    if (watch.sawRead() && watch.failed())
        CommonLog::warning(QStringLiteral("Settings file %1 cannot be read (%2): its settings read as empty")
                               .arg(_path, watch.reason()),
                           context);
}

void SettingsFile::write(const QString& key, const QVariant& value, const char* context)
{
    const SettingsWriterLock lock(_path, SettingsWriterLock::WaitMs, true);
    if (!lock.isLocked()) {
        CommonLog::error(QStringLiteral("Settings file %1: the lock %2 cannot be taken; %3 is not written")
                             .arg(_path, lock.lockPath(), key),
                         context);
        return;
    }
    SettingsFileCleanup::removeStaleLibraryLock(_path, context);
    reload(context);
    if (!keepIfDamaged(context))
        return;
    _settings->setValue(key, value);
    _settings->sync();
    // Written or not, what stands there now is ours or the file just found readable. (The
    // library's status cannot tell: it keeps the error of a damaged file it read once.)
    _written = Stamp();
    stampOf(_path, _written);
}

bool SettingsFile::keepIfDamaged(const char* context)
{
    Stamp now;
    if (!stampOf(_path, now) || now.size == 0)
        return true;
    // What this store wrote last needs no second reading; only another writer damages it.
    if (now == _written)
        return true;
    QString reason = QStringLiteral("larger than a settings file can be");
    if (now.size <= PropertyListFormat::MaxFileSize) {
        QFile file(_path);
        // One that cannot be opened cannot be written either.
        if (!file.open(QIODevice::ReadOnly))
            return true;
        QSettings::SettingsMap map;
        if (PropertyListFormat::read(file.readAll(), map, &reason))
            return true;
    }
    const QString time = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // Numbered after every copy of the same second that stands, so that the name of an older one
    // that was removed is not taken again: the newest has the highest number.
    int number = 0;
    for (const DamagedCopy& copy : damagedCopies(_path)) {
        if (copy.time == time)
            number = std::max(number, copy.number);
    }
    QString kept;
    do {
        ++number;
        kept = damagedName(_path, time) + (number > 1 ? QStringLiteral("-%1").arg(number) : QString());
    } while (QFileInfo::exists(kept));
    if (!QFile::rename(_path, kept)) {
        CommonLog::error(
            QStringLiteral("Settings file %1 cannot be read (%2) and cannot be kept as %3: it is "
                           "not written")
                .arg(_path, reason, kept),
            context);
        return false;
    }
    CommonLog::warning(QStringLiteral("Settings file %1 cannot be read (%2): kept as %3 before it is written")
                           .arg(_path, reason, kept),
                       context);
    SettingsFileCleanup::removeOldDamagedCopies(_path, KeptDamagedCopies, context,
                                                QFileInfo(kept).fileName());
    return true;
}
