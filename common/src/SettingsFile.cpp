/*
 * Reads and writes one property-list settings file that several processes may share. A write takes
 * the writer lock, clears a stale library lock, reads the file again, moves a damaged file aside,
 * and only then stores the value and synchronises. That order matters: the reload picks up what
 * others wrote, and the damage check must come before anything can replace the file. Opening a
 * store removes leftovers under the same lock but reads the file after letting go of it. Failures
 * are logged rather than returned to the caller.
 */
#include "SettingsFile.h"

#include "CommonLog.h"
#include "PropertyListFormat.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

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

void SettingsFileCleanup::removeLeftovers(const QString& settingsFile,
                                          const std::function<bool(const QByteArray&)>& isWriterOutput,
                                          const char* context)
{
    // While the library's lock is held, its writer may be writing a temporary file.
    if (removeStaleLibraryLock(settingsFile, context))
        removeTemporaryFiles(settingsFile, isWriterOutput, context);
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
    // Left in place, a stale lock could hold up the synchronising below for as long as the library
    // waits.
    SettingsFileCleanup::removeStaleLibraryLock(_path, context);
    reload(context);
    if (!keepIfDamaged(context))
        return;
    _settings->setValue(key, value);
    // Has to happen while the writer lock is held. The settings object belongs to no thread, so no
    // event loop would write the value later.
    _settings->sync();
}

bool SettingsFile::keepIfDamaged(const char* context)
{
    const QFileInfo info(_path);
    // A missing or empty file holds nothing worth keeping, so it may be written over.
    if (!info.exists() || info.size() == 0)
        return true;
    // This reason stands when the size alone rules the file out, in which case it is not read at
    // all.
    QString reason = QStringLiteral("larger than a settings file can be");
    if (info.size() <= PropertyListFormat::MaxFileSize) {
        QFile file(_path);
        // One that cannot be opened cannot be written either.
        if (!file.open(QIODevice::ReadOnly))
            return true;
        QSettings::SettingsMap map;
        if (PropertyListFormat::read(file.readAll(), map, &reason))
            return true;
    }
    const QString time = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString kept = damagedName(_path, time);
    // Two damaged files within the same second get different names: the second ends in "-2", the
    // third in "-3".
    for (int n = 2; QFileInfo::exists(kept); ++n)
        kept = damagedName(_path, time) + QStringLiteral("-%1").arg(n);
    // If the rename fails, the damaged file is still in place, and false keeps write from
    // replacing it.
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
    return true;
}
