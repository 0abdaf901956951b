// The settings library's format for Apple property lists: XML and binary files on read, XML
// on write; groups ("SERIAL/LEDStatus") are nested dictionaries.
#pragma once

#include <QByteArray>
#include <QSettings>

namespace PropertyListFormat {

// The format registered with QSettings, registered on first use.
QSettings::Format format();

// The two halves of the format, usable on their own. read() fails on a file that is not a
// property list with a dictionary at its top and leaves the map empty then.
bool read(const QByteArray& data, QSettings::SettingsMap& map);
QByteArray write(const QSettings::SettingsMap& map);

} // namespace PropertyListFormat
