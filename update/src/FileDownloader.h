// One file transfer from the update server; ends with one done(error, filePath).
#pragma once

#include <QObject>
#include <QString>

namespace Kovix {
namespace AutoUpdateNamespace {

class FileDownloader : public QObject
{
    Q_OBJECT

public:
    FileDownloader() = default;
    ~FileDownloader() override = default;

    virtual bool isSupportingProgress() = 0;
    virtual void downloadFile(const QString& host, const QString& remoteFolder, const QString& localFolder,
                              const QString& fileName, const QString& user, const QString& password) = 0;

    void setTimeout(unsigned int seconds) { _timeout = seconds; }
    unsigned int timeout() const { return _timeout; }

    // The server's control port: 21, changed only by tests that run their own server.
    void setPort(quint16 port) { _port = port; }
    quint16 port() const { return _port; }

signals:
    void progress(qint64 done);
    void done(int error, QString filePath);
    void size(qint64 size);

protected:
    unsigned int _timeout = 0;
    quint16 _port = 21;
};

} // namespace AutoUpdateNamespace
} // namespace Kovix
