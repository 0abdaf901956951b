// The daemon's binding of the update component to this product: one update operation at a
// time under _updateMutex, and three signals for the local link.
#pragma once

#include "AutoUpdate.h"
#include "QRVExtractor.h"

#include <VuMutex.h>

#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

class QRVUpdater : public QObject
{
    Q_OBJECT

public:
    // The update server's address is read from this file (group "UpdateServer", key "Url").
    static QString DefaultConfigurationPath();

    explicit QRVUpdater(const QString& configurationPath = DefaultConfigurationPath());
    ~QRVUpdater() override;

    bool getLatestVersionInfos();
    bool getChangeLog(QString& version, QString& title, QString& description, QString& changelog);
    void startDownloadLatestVersion();
    void unlockUpdate();

    // Used when the setting "UpdateFolder" is empty: a private folder of this object under the
    // system's temporary folder, made by the first check that needs it and removed with the
    // object; empty until then.
    QString defaultDownloadFolder() const;

    // Local path of the last update file downloaded with success.
    QString _downloadedPath;

signals:
    void latestVersionInfoResult(int result, QString version);
    void downloadProgress(qint64 done, qint64 total, int stage);
    void endOfDownload(int result, QString text);

public slots:
    void startGettingLatestVersionInfo();
    void endGettingLatestVersionInfo(int error);
    void endQRVDownload(int error, QString path);
    void progressQRVDownload(qint64 done);
    void startQRVDownload(qint64 size);
    void endQRVExtract(bool success);

private:
    bool tryLockUpdate();

    int _lastPercent = -1;
    QRVExtractor _extractor;
    Kovix::AutoUpdateNamespace::AutoUpdate _autoUpdate;
    Kovix::VuMutex _updateMutex;
    qint64 _expectedSize = 0;
    QUrl _serverUrl;
    bool _updateLocked = false;
    bool _downloadConnected = false;
    std::unique_ptr<QTemporaryDir> _defaultDownloadFolder;
};
