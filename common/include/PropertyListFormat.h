// The settings library's format for Apple property lists: XML and binary files on read, XML
// on write; groups ("SERIAL/LEDStatus") are nested dictionaries.
#pragma once

#include <QByteArray>
#include <QSettings>

namespace PropertyListFormat {

// A settings file is small; a bigger one is not one of ours and never read.
constexpr qint64 MaxFileSize = 64 * 1024 * 1024;

// The format registered with QSettings, registered on first use.
QSettings::Format format();

// The two halves of the format, usable on their own. read() fails on a file that is not a
// property list with a dictionary at its top, leaves the map empty then and, when asked,
// says why. An empty dictionary is a key whose value is an empty map.
bool read(const QByteArray& data, QSettings::SettingsMap& map, QString* reason = nullptr);
QByteArray write(const QSettings::SettingsMap& map);

// What the format's reader met on this thread while the watch lives: the settings library
// reads a file only when it changed since its last read, and tells its caller nothing of why
// a read failed.
class ReadWatch
{
public:
    ReadWatch();
    ~ReadWatch();
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    bool sawRead() const { return _reads > 0; }
    // Of the last read seen.
    bool failed() const { return _failed; }
    QString reason() const { return _reason; }

    // Called by the format's reader.
    static void note(bool ok, const QString& reason);

private:
    ReadWatch* _previous;
    int _reads = 0;
    bool _failed = false;
    QString _reason;
};

} // namespace PropertyListFormat
