// One file of the settings store, and what every writer of our settings files does around
// the settings library: it holds an advisory lock across processes, takes over the library's
// lock file when no running process holds it, and removes what a killed writer left behind.
#pragma once

#include "PropertyListFormat.h"

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

// Held while one of our settings files is written: an advisory lock on "<file>.write.lock",
// which the system drops when its holder dies, so the lock file of a killed writer is taken
// over at once. The holder removes the lock file when it lets go.
class SettingsWriterLock
{
public:
    // Waits at most timeoutMs for the lock; creates the file's folder when asked to.
    SettingsWriterLock(const QString& settingsFile, int timeoutMs, bool createFolder);
    ~SettingsWriterLock();
    SettingsWriterLock(const SettingsWriterLock&) = delete;
    SettingsWriterLock& operator=(const SettingsWriterLock&) = delete;

    bool isLocked() const { return _fd >= 0; }
    QString lockPath() const { return _path; }

    // How long a writer waits for another one to finish.
    static constexpr int WaitMs = 10000;

private:
    QString _path;
    int _fd = -1;
};

namespace SettingsFileCleanup {

// The settings library writes through a lock file of its own, "<file>.lock", and waits 30 s
// before it takes over one that names no process (its writer was killed right after making it).
// Its holder keeps an advisory lock on it: a lock file on which nobody holds one is stale and
// removed here. True when none is left. Call it holding the writer lock.
bool removeStaleLibraryLock(const QString& settingsFile, const char* context);

// Removes the temporary files ("<file>." and six letters) that a killed writer of the settings
// library left, when isWriterOutput says they hold what such a writer writes (an empty file is
// always one). Call it holding the writer lock, once no library lock is left.
void removeTemporaryFiles(const QString& settingsFile,
                          const std::function<bool(const QByteArray&)>& isWriterOutput, const char* context);

// Removes the kept copies of a damaged settings file (SettingsFile::damagedName) but the newest
// `keep`: newest by the time in their names and their number within that second, and the one
// named `newest` before all. Call it holding the writer lock.
void removeOldDamagedCopies(const QString& settingsFile, int keep, const char* context,
                            const QString& newest = QString());

// All of the above, at the start of a store.
void removeLeftovers(const QString& settingsFile,
                     const std::function<bool(const QByteArray&)>& isWriterOutput, const char* context);

} // namespace SettingsFileCleanup

// A property-list file of the store. A file that cannot be read reads as empty; before each
// write over it, it is moved aside, beside it, under a name that says so and carries the time
// (not ending in ".plist": a launch agents folder would load it). Of these copies the newest
// KeptDamagedCopies stay.
class SettingsFile
{
public:
    explicit SettingsFile(const QString& path);
    ~SettingsFile();
    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;

    // Reads the file again when it changed since the last read.
    void reload(const char* context);
    QSettings& settings() { return *_settings; }
    // Stores the value and writes the file at once.
    void write(const QString& key, const QVariant& value, const char* context);
    QString fileName() const { return _settings->fileName(); }

    // The name under which a damaged file is kept, for the given time ("yyyyMMdd-HHmmss").
    static QString damagedName(const QString& path, const QString& time);

    static constexpr int KeptDamagedCopies = 5;

    // What tells one content of the file from another without reading it.
    struct Stamp
    {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = -1;
        qint64 modifiedSeconds = 0;
        qint64 modifiedNanoseconds = 0;

        bool operator==(const Stamp& other) const;
    };

private:
    void noteRead(const PropertyListFormat::ReadWatch& watch, const char* context);
    // False when the file cannot be read and cannot be kept either: it must not be written.
    bool keepIfDamaged(const char* context);

    QString _path;
    std::unique_ptr<QSettings> _settings;
    // The file as this store's last write left it; none (size -1) when no write of ours stands.
    Stamp _written;
};
