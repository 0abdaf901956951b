// The update server's downloader: queues the whole FTP conversation of one file at once
// (connect, login, change folder, "TYPE I", "SIZE", "TYPE A", binary retrieval, close).
#pragma once

#include "FileDownloader.h"

#include <QTimer>

class FtpClient;
class QFile;

namespace Kovix {
namespace AutoUpdateNamespace {

class FTPFileDownloader : public FileDownloader
{
    Q_OBJECT

public:
    // Error codes carried by done().
    enum
    {
        NoError = 0,
        ProxyError = 1,
        ConnectionError = 2,
        LoginError = 3,
        CloseConnectionError = 4,
        BrowsingError = 5,
        DownloadError = 6,
        LocalFileError = 12,
        UnknownError = 13
    };

    FTPFileDownloader();
    ~FTPFileDownloader() override;

    bool isSupportingProgress() override;
    void downloadFile(const QString& host, const QString& remoteFolder, const QString& localFolder,
                      const QString& fileName, const QString& user, const QString& password) override;

private slots:
    void commandStarted(int id);
    void commandFinished(int id, bool error);
    void rawCommandFinished(int replyCode, const QString& detail);
    void transferDone(bool error);
    void stateChanged(int state);
    void timeoutReached();
    void silenceReached();

private:
    void connectClient();
    void keepWaiting();
    void dropLocalFile();

    FtpClient* _ftp;
    bool _closing = false;
    int _error = 0;
    QString _localFolder;
    QString _fileName;
    int _sizeCommandId = -1;
    QFile* _file = nullptr;
    QTimer _connectTimer;
    // Once connected: the server has said nothing for the time-out while we wait for it.
    QTimer _silenceTimer;
    qint64 _remoteSize = -1; // as the SIZE reply gave it; -1 when it gave no number
    bool _cutShort = false;  // the retrieval ended with another size than that
};

} // namespace AutoUpdateNamespace
} // namespace Kovix
