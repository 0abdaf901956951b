// Finds out whether the update server holds a newer version of an application and fetches its
// update file, one operation at a time: a check (the application list "autoupdate.xml", then
// the application's version list "versions.xml") or a download of the chosen version.
#pragma once

#include <QObject>
#include <QString>
#include <QVector>

namespace Kovix {
namespace AutoUpdateNamespace {

class FileDownloader;
class VersionDescriptor;

class AutoUpdate : public QObject
{
    Q_OBJECT

public:
    // Error codes besides the downloader's.
    enum
    {
        ApplicationNotListedError = 8,
        NothingToDownloadError = 9
    };
    // _operationState values.
    enum
    {
        FetchingApplicationList = 0,
        ReadingApplicationList = 1,
        FetchingVersionList = 2,
        ReadingVersionList = 3,
        FetchingUpdate = 4,
        Idle = 5
    };

    AutoUpdate(const QString& appName, const QString& currentVersion, const QString& downloadFolder,
               const QString& branchVersion, unsigned int timeoutSeconds);
    ~AutoUpdate() override;

    void getLatestVersionInfos(const QString& host, const QString& path, const QString& user,
                               const QString& password);
    // The built-in update server (KOVIX_UPDATE_DEFAULT_HOST), folder "kovix_applications", anonymous.
    void getLatestVersionInfos();
    void downloadLatestVersion();

    VersionDescriptor* getLatestVersionDescriptor();
    QString getAppName() const { return _appName; }
    QString getCapsulePath() const { return _capsulePath; }
    bool isSupportingProgressIndication();
    void setDownloader(FileDownloader* downloader);

    void setDownloadFolder(const QString& folder) { _downloadFolder = folder; }
    QString downloadFolder() const { return _downloadFolder; }
    int lastError() const { return _lastError; }
    int operationState() const { return _operationState; }

    // The server's control port for every later transfer: 21 unless a test runs its own server.
    void setServerPort(quint16 port);

    static bool isGreaterVersion(const QString& current, const QString& candidate);
    static bool isGreaterVersionWithinBranch(const QString& branch, const QString& candidate);

signals:
    void startGettingLatestVersionInfo();
    void endGettingLatestVersionInfo(int error);
    void startDownloadingLatestVersion(qint64 totalSize);
    void endDownloadingLatestVersion(int error, QString filePath);
    void progress(qint64 done);

private slots:
    void progressTransfer(qint64 done);
    void transferDone(int error, QString filePath);
    void size(qint64 size);

private:
    void resetAutoupdater();
    void replaceDownloader(FileDownloader* downloader);
    QString localPath(const QString& fileName) const;
    void removeLocalFile(const QString& path) const;
    bool parseAutoupdateFile(const QString& path);
    bool parseVersionsFile(const QString& path);
    int getNewestVersionIndex() const;

    QString _appName;
    QString _currentVersion;
    QString _capsulePath;
    int _lastError = 0;
    int _operationState = Idle;
    QString _downloadFolder;
    QString _serverUrl;
    QString _serverFolder;
    QVector<VersionDescriptor*> _versions;
    FileDownloader* _downloader = nullptr;
    QString _branchVersion;
    unsigned int _timeoutSeconds;
    quint16 _serverPort = 21;
};

} // namespace AutoUpdateNamespace
} // namespace Kovix
