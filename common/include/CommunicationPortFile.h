// The port file through which clients find the daemon's server: an INI file holding the key
// "/Port" (the entry Port of the general section).
#pragma once

#include <QString>

namespace CommunicationPortFile {

// The file's name under the fixed folder of the application's settings.
QString path();

// The stored port; 0 when the file or the key is missing or holds no valid port.
quint16 read();

// Stores the port and writes the file at once; returns the file's full name as written. When
// the file could not be written, failure (when given) says why; otherwise it is left empty.
QString write(quint16 port, QString* failure = nullptr);

} // namespace CommunicationPortFile
