/*
 * Runs the version check, the change log lookup and the download on one AutoUpdate object and
 * turns its signals into result codes. getLatestVersionInfos() takes the update lock, and
 * endGettingLatestVersionInfo() gives it back before the result goes out. getChangeLog() needs a
 * latest version descriptor and, when it succeeds, returns with the lock still held;
 * startDownloadLatestVersion() takes no lock itself. A failed download releases the lock, while
 * after a successful one it stays held until unlockUpdate() or the destructor.
 */
#include "QRVUpdater.h"

#include "UpdateLog.h"
#include "VersionsXMLParser.h"

#include <AppSetting.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>

using Kovix::AutoUpdateNamespace::AutoUpdate;
using Kovix::AutoUpdateNamespace::VersionDescriptor;
using Kovix::AutoUpdateNamespace::VersionInfo;

namespace {

const char* const kProductName = "Kovix Quorvel";
const char* const kProductVersion = "2.7.3";
const unsigned int kTimeoutSeconds = 60;

} // namespace

QString QRVUpdater::DefaultConfigurationPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/updateserver.ini");
}

QString QRVUpdater::defaultDownloadFolder() const
{
    // A folder that could not be created counts as none, so the next check tries to make it again.
    return _defaultDownloadFolder != nullptr && _defaultDownloadFolder->isValid()
               ? _defaultDownloadFolder->path()
               : QString();
}

QRVUpdater::QRVUpdater(const QString& configurationPath)
    : _autoUpdate(QLatin1String(kProductName), QLatin1String(kProductVersion), QString(), QString(),
                  kTimeoutSeconds),
      _updateMutex(Kovix::VuMutexModeNormal)
{
    // The address carries the update account, so it lives in a file beside the catalogue, not
    // in the program.
    QSettings configuration(configurationPath, QSettings::IniFormat);
    _serverUrl = QUrl(configuration.value(QStringLiteral("UpdateServer/Url")).toString());
    // QUrl::port() is -1 when the address names no port; the component then keeps the port it
    // already has.
    if (_serverUrl.port() > 0)
        _autoUpdate.setServerPort(quint16(_serverUrl.port()));

    connect(&_autoUpdate, &AutoUpdate::startGettingLatestVersionInfo, this,
            &QRVUpdater::startGettingLatestVersionInfo);
    connect(&_autoUpdate, &AutoUpdate::endGettingLatestVersionInfo, this,
            &QRVUpdater::endGettingLatestVersionInfo);
    // run() emits this from the worker thread, so the slot is queued to this object's thread and
    // needs its event loop. By then _extractFolder has been written.
    connect(&_extractor, &QRVExtractor::extractSuccess, this, &QRVUpdater::endQRVExtract);
}

QRVUpdater::~QRVUpdater()
{
    if (_updateLocked)
        _updateMutex.unlock();
}

// Never waits: false means that an operation of this object, or another holder of the mutex, is in
// the way. _updateLocked records that this object holds the mutex, so that it is unlocked once for
// each successful lock.
bool QRVUpdater::tryLockUpdate()
{
    if (_updateLocked || !_updateMutex.tryLock())
        return false;
    _updateLocked = true;
    return true;
}

void QRVUpdater::unlockUpdate()
{
    if (!_updateLocked)
        return;
    _updateLocked = false;
    _updateMutex.unlock();
}

// False means busy, and no signal follows from this call. True means the check was accepted, not
// that it worked: without a download folder, result 2 is emitted even before the call returns.
bool QRVUpdater::getLatestVersionInfos()
{
    if (!tryLockUpdate())
        return false;
    Kovix::AutoUpdateNamespace::LogInfo(QStringLiteral("Check for QRV update."),
                                        "ControllerDaemon::messageReceived");
    QString folder = AppSetting::instance()->value(QStringLiteral("UpdateFolder"), QString()).toString();
    if (folder.isEmpty()) {
        // A fixed name in a folder that everybody may write to could be taken over by another
        // user beforehand: the folder is made with a unique name, writable by this user alone
        // and readable by the graphical application, which opens the update file.
        if (defaultDownloadFolder().isEmpty()) {
            _defaultDownloadFolder = std::make_unique<QTemporaryDir>(
                QDir::tempPath() + QStringLiteral("/KovixQuorvelUpdate-XXXXXX"));
            // QTemporaryDir creates the folder for its owner alone; this widens it to 0755 so that
            // other accounts can read it but not write.
            if (_defaultDownloadFolder->isValid())
                QFile::setPermissions(_defaultDownloadFolder->path(),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                          QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                          QFileDevice::ExeOther);
        }
        folder = defaultDownloadFolder();
        if (folder.isEmpty()) {
            // Nowhere to write to (and never the root of the file system): the check fails.
            unlockUpdate();
            emit latestVersionInfoResult(2, QString());
            return true;
        }
    } else {
        QDir().mkpath(folder);
    }
    _autoUpdate.setDownloadFolder(folder);
    _autoUpdate.getLatestVersionInfos(_serverUrl.host(), _serverUrl.path(), _serverUrl.userName(),
                                      _serverUrl.password());
    return true;
}

// The four output texts are set only on success; after false they keep what the caller put in. The
// caller who gets true has to see that unlockUpdate() is called later, unless a failed download
// does it.
bool QRVUpdater::getChangeLog(QString& version, QString& title, QString& description, QString& changelog)
{
    if (!tryLockUpdate())
        return false;
    VersionDescriptor* latest = _autoUpdate.getLatestVersionDescriptor();
    if (latest == nullptr) {
        unlockUpdate();
        return false;
    }
    const QString language =
        AppSetting::instance()->value(QStringLiteral("Language"), QStringLiteral("EN")).toString().toUpper();
    // Keys are case-sensitive: a setting of "fr" is looked up as "FR", and a version without that
    // entry falls back to "EN".
    VersionInfo* info = latest->langs.value(language, nullptr);
    if (info == nullptr)
        info = latest->langs.value(QStringLiteral("EN"), nullptr);
    if (info == nullptr) {
        unlockUpdate();
        return false;
    }
    version = latest->number;
    title = info->title;
    description = info->description;
    changelog = info->changelog;
    return true;
}

void QRVUpdater::startDownloadLatestVersion()
{
    // A request refused because a download runs must not silence that download's progress.
    if (_autoUpdate.operationState() == AutoUpdate::Idle)
        _expectedSize = 0;
    // Connected once only, since a repeated connect() would run each slot twice per signal. It
    // comes before the download call so that the start signal, which brings the size, is not
    // missed.
    if (!_downloadConnected) {
        _downloadConnected = true;
        connect(&_autoUpdate, &AutoUpdate::endDownloadingLatestVersion, this, &QRVUpdater::endQRVDownload);
        connect(&_autoUpdate, &AutoUpdate::progress, this, &QRVUpdater::progressQRVDownload);
        connect(&_autoUpdate, &AutoUpdate::startDownloadingLatestVersion, this,
                &QRVUpdater::startQRVDownload);
    }
    _autoUpdate.downloadLatestVersion();
}

void QRVUpdater::startGettingLatestVersionInfo() {}

void QRVUpdater::endGettingLatestVersionInfo(int error)
{
    // Unlocked before the result is emitted, so a directly connected receiver can call
    // getChangeLog() at once without being refused. Result 2 is a failed check, 1 comes with a
    // version number, 0 means there is no descriptor.
    unlockUpdate();
    if (error != 0) {
        emit latestVersionInfoResult(2, QString());
        return;
    }
    VersionDescriptor* latest = _autoUpdate.getLatestVersionDescriptor();
    if (latest != nullptr)
        emit latestVersionInfoResult(1, latest->number);
    else
        emit latestVersionInfoResult(0, QString());
}

void QRVUpdater::startQRVDownload(qint64 size)
{
    // Starting below zero lets the first report through even at 0 percent.
    _lastPercent = -1;
    _expectedSize = size;
}

void QRVUpdater::progressQRVDownload(qint64 done)
{
    // Zero means that no size is known; it would also be the divisor below, so no progress is
    // reported.
    if (_expectedSize == 0)
        return;
    // Reports are thinned to whole percents: with 2000 bytes expected, 50 bytes give 2 and are
    // reported, 59 bytes still give 2 and are not, 60 give 3.
    const int percent = int(done * 100 / _expectedSize);
    if (percent > _lastPercent)
        emit downloadProgress(done, _expectedSize, 0);
    _lastPercent = percent;
}

void QRVUpdater::endQRVDownload(int error, QString path)
{
    if (error != 0) {
        emit endOfDownload(3, tr("Error downloading data"));
        unlockUpdate();
        return;
    }
    _downloadedPath = path;
    emit endOfDownload(2, tr("Download success. The updater will be launched."));
}

// Uses the same signal as the download, but the text of result 2 is here the folder with the
// unpacked files, not a message.
void QRVUpdater::endQRVExtract(bool success)
{
    if (success)
        emit endOfDownload(2, _extractor._extractFolder);
    else
        emit endOfDownload(3, QString());
}
