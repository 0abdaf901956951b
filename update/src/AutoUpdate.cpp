/*
 * Finds and downloads updates in steps driven by the downloader's signals, with _operationState
 * telling which step is running. A check fetches the application list, picks this application's
 * server and folder from it, then fetches that server's version list. A later download takes the
 * chosen version's file, so it needs a check that found something. Both start only from Idle and
 * return at once; each finished transfer comes back through transferDone, which starts the next
 * step or signals the end. Resetting replaces the downloader and frees the versions.
 */
#include "AutoUpdate.h"

#include "FTPFileDownloader.h"
#include "UpdateLog.h"
#include "VersionsXMLParser.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QUrl>
#include <QXmlStreamReader>

namespace Kovix {
namespace AutoUpdateNamespace {

namespace {

// Serves both as the remote name and as the name in the download folder, as does the version
// list's.
const char* const kApplicationList = "autoupdate.xml";
const char* const kVersionList = "versions.xml";
const char* const kCheckContext = "AutoUpdate::getLatestVersionInfos";
const char* const kDownloadContext = "AutoUpdate::downloadLatestVersion";
const char* const kTransferContext = "AutoUpdate::transferDone";

// A version part that is not a number counts as 0.
int versionPart(const QStringList& parts, int index)
{
    // A missing part counts as 0 as well, so "1.2" compares like "1.2.0" as long as the loop runs.
    if (index >= parts.size())
        return 0;
    bool ok = false;
    const int value = parts.at(index).toInt(&ok, 10);
    return ok ? value : 0;
}

// Compares candidate with current from part `first` on: true when candidate is newer.
bool isGreaterFrom(const QStringList& current, const QStringList& candidate, int first)
{
    for (int i = first; i < current.size(); ++i) {
        const int a = versionPart(current, i);
        const int b = versionPart(candidate, i);
        if (b > a)
            return true;
        if (b < a)
            return false;
    }
    // Reached when all parts of current are equal; the longer candidate then wins, even if it only
    // adds zeros: "1.2.0" is newer than "1.2", but "1.2" is not newer than "1.2.0".
    return candidate.size() > current.size();
}

} // namespace

AutoUpdate::AutoUpdate(const QString& appName, const QString& currentVersion, const QString& downloadFolder,
                       const QString& branchVersion, unsigned int timeoutSeconds)
    : _appName(appName), _currentVersion(currentVersion), _downloadFolder(downloadFolder),
      _branchVersion(branchVersion), _timeoutSeconds(timeoutSeconds)
{
    // An empty folder name is left alone, since there is nothing to create.
    if (!_downloadFolder.isEmpty() && !QDir(_downloadFolder).exists())
        QDir().mkpath(_downloadFolder);
    resetAutoupdater();
}

AutoUpdate::~AutoUpdate()
{
    // The downloaded file goes with this object, so a receiver has to finish with it, or copy it,
    // before then.
    if (!_capsulePath.isEmpty())
        removeLocalFile(_capsulePath);
    qDeleteAll(_versions);
    _versions.clear();
    delete _downloader;
}

// The port is remembered as well as passed on, because each reset creates a new downloader that
// has to be given it again.
void AutoUpdate::setServerPort(quint16 port)
{
    _serverPort = port;
    if (_downloader != nullptr)
        _downloader->setPort(port);
}

// Takes ownership of the new downloader and routes its signals here. The slots compare sender()
// with _downloader, so anything the old one still sends is ignored.
void AutoUpdate::replaceDownloader(FileDownloader* downloader)
{
    if (_downloader != nullptr)
        _downloader->deleteLater(); // it may still be emitting from inside the current call
    _downloader = downloader;
    connect(_downloader, &FileDownloader::progress, this, &AutoUpdate::progressTransfer);
    connect(_downloader, &FileDownloader::done, this, &AutoUpdate::transferDone);
    connect(_downloader, &FileDownloader::size, this, &AutoUpdate::size);
}

// The given downloader keeps its own port and timeout, and it serves until the next reset, which
// puts an FTPFileDownloader in its place.
void AutoUpdate::setDownloader(FileDownloader* downloader)
{
    replaceDownloader(downloader);
}

// Back to the state after construction, with a fresh downloader. Descriptors handed out earlier
// are deleted here; _capsulePath is left alone, so the destructor still knows which file to
// remove.
void AutoUpdate::resetAutoupdater()
{
    _lastError = 0;
    _operationState = Idle;
    _serverUrl.clear();
    _serverFolder.clear();
    qDeleteAll(_versions);
    _versions.clear();
    replaceDownloader(new FTPFileDownloader);
    _downloader->setTimeout(_timeoutSeconds);
    _downloader->setPort(_serverPort);
}

QString AutoUpdate::localPath(const QString& fileName) const
{
    // Either kind of slash at the end is accepted, so none is doubled: "/tmp/up" and "/tmp/up/"
    // both give "/tmp/up/versions.xml".
    if (_downloadFolder.endsWith(QLatin1Char('/')) || _downloadFolder.endsWith(QLatin1Char('\\')))
        return _downloadFolder + fileName;
    return _downloadFolder + QLatin1Char('/') + fileName;
}

void AutoUpdate::removeLocalFile(const QString& path) const
{
    QFile file(path);
    if (file.exists())
        file.remove();
}

// The answer is that of the current downloader and may change when it is replaced.
bool AutoUpdate::isSupportingProgressIndication()
{
    return _downloader != nullptr && _downloader->isSupportingProgress();
}

void AutoUpdate::getLatestVersionInfos()
{
    getLatestVersionInfos(QStringLiteral(KOVIX_UPDATE_DEFAULT_HOST), QStringLiteral("kovix_applications"),
                          QString(), QString());
}

void AutoUpdate::getLatestVersionInfos(const QString& host, const QString& path, const QString& user,
                                       const QString& password)
{
    // A call while busy is only logged: it sends no end signal, and the running operation goes on.
    if (_operationState != Idle) {
        LogWarning(QStringLiteral("The Auto Update is already doing an action."), kCheckContext);
        return;
    }
    // A check starts from nothing: what an earlier check found must not answer for this one.
    _serverUrl.clear();
    _serverFolder.clear();
    qDeleteAll(_versions);
    _versions.clear();
    LogInfo(QStringLiteral("Start downloading the global xml."), kCheckContext);
    emit startGettingLatestVersionInfo();
    // Set before the transfer starts, because transferDone decides by this state what a finished
    // file was.
    _operationState = FetchingApplicationList;
    // An old copy must go, or it could be taken for the new list.
    removeLocalFile(localPath(QLatin1String(kApplicationList)));
    _downloader->downloadFile(host, path, _downloadFolder, QLatin1String(kApplicationList), user, password);
}

void AutoUpdate::downloadLatestVersion()
{
    if (_operationState != Idle) {
        LogWarning(QStringLiteral("The Auto Update is already doing an action."), kDownloadContext);
        return;
    }
    LogInfo(QStringLiteral("Start downloading the update."), kDownloadContext);
    // Set before the lookup; when nothing is found, the reset below returns it to Idle before the
    // end is signalled.
    _operationState = FetchingUpdate;

    VersionDescriptor* version = getLatestVersionDescriptor();
    if (version == nullptr) {
        resetAutoupdater();
        emit endDownloadingLatestVersion(NothingToDownloadError, QString());
        return;
    }
    // "/pub/a/x.dmg" has its last slash at 6, giving folder "/pub/a" and file "x.dmg". Without a
    // slash the index is -1, so mid(0) is the whole name and the folder stays empty.
    const int slash = version->capsulePath.lastIndexOf(QLatin1Char('/'));
    const QString fileName = version->capsulePath.mid(slash + 1);
    // A file at the root lies in "/", not in a folder without a name.
    const QString remoteFolder = slash > 0    ? version->capsulePath.left(slash)
                                 : slash == 0 ? QStringLiteral("/")
                                              : QString();
    removeLocalFile(localPath(fileName));
    // Only host, user and password are taken from the address; the port is the one set through
    // setServerPort.
    const QUrl server(version->capsuleServer);
    _downloader->downloadFile(server.host(), remoteFolder, _downloadFolder, fileName, server.userName(),
                              server.password());
}

// The descriptor still belongs to this object and is gone after the next check or reset, so
// callers must not keep or delete it.
VersionDescriptor* AutoUpdate::getLatestVersionDescriptor()
{
    const int index = getNewestVersionIndex();
    return index < 0 ? nullptr : _versions.at(index);
}

// Takes the last entry that qualifies and does not compare entries with each other, so it relies
// on the list running from old to new. With current 1.0 and a list of 1.1 and 1.2 the result is
// the index of 1.2; with no match it is -1.
int AutoUpdate::getNewestVersionIndex() const
{
    int index = -1;
    for (int i = 0; i < _versions.size(); ++i) {
        const VersionDescriptor* version = _versions.at(i);
        if (version->platform.compare(QLatin1String("MAC"), Qt::CaseInsensitive) != 0)
            continue;
        // With a branch set, the branch is the baseline instead of the current version: for "4.2",
        // both "4.2.1" and "4.2.3" qualify. The current version is left out by comparing the text
        // exactly.
        const bool qualifies = _branchVersion.isEmpty()
                                   ? isGreaterVersion(_currentVersion, version->number)
                                   : isGreaterVersionWithinBranch(_branchVersion, version->number) &&
                                         version->number != _currentVersion;
        if (qualifies)
            index = i;
    }
    return index;
}

// Parts are compared as numbers, so "1.10" is newer than "1.9".
bool AutoUpdate::isGreaterVersion(const QString& current, const QString& candidate)
{
    return isGreaterFrom(current.split(QLatin1Char('.')), candidate.split(QLatin1Char('.')), 0);
}

bool AutoUpdate::isGreaterVersionWithinBranch(const QString& branch, const QString& candidate)
{
    const QStringList branchParts = branch.split(QLatin1Char('.'));
    const QStringList candidateParts = candidate.split(QLatin1Char('.'));
    // Fewer than two parts do not name a branch, so nothing matches.
    if (branchParts.size() < 2 || candidateParts.size() < 2)
        return false;
    // These two parts are compared as text, so "4.02" does not belong to branch "4.2".
    if (branchParts.at(0) != candidateParts.at(0) || branchParts.at(1) != candidateParts.at(1))
        return false;
    // Only the parts after the branch decide: "4.2.1" is newer than branch "4.2" because it has a
    // third part, while "4.2" itself is not.
    return isGreaterFrom(branchParts, candidateParts, 2);
}

void AutoUpdate::progressTransfer(qint64 done)
{
    // The two lists are fetched by the same downloader, and their progress is not passed on.
    if (_operationState == FetchingUpdate && sender() == _downloader)
        emit progress(done);
}

void AutoUpdate::size(qint64 size)
{
    // The size arriving is what announces the start of an update download to the receiver.
    if (_operationState == FetchingUpdate && sender() == _downloader)
        emit startDownloadingLatestVersion(size);
}

// Reads the elements in document order: skips to the name that matches, then takes the server and
// the path after it. The server has to come before the path, because the path ends the search. The
// result says only whether the name was found; the caller checks that both values are there.
bool AutoUpdate::parseAutoupdateFile(const QString& path)
{
    QFile file(path);
    bool selected = false;
    if (file.open(QIODevice::ReadOnly)) {
        QXmlStreamReader reader(&file);
        while (!reader.atEnd() && !reader.hasError()) {
            if (reader.readNext() != QXmlStreamReader::StartElement)
                continue;
            const QStringView name = reader.name();
            if (!selected) {
                if (name == QLatin1String("name") && reader.readElementText() == _appName)
                    selected = true;
            } else if (name == QLatin1String("server")) {
                _serverUrl = reader.readElementText();
            } else if (name == QLatin1String("path")) {
                _serverFolder = reader.readElementText();
                // Stops here so that the entries of the next application cannot overwrite the
                // values.
                break;
            }
        }
        file.close();
    }
    // The list is used once and deleted, whether it could be read or not.
    file.remove();
    return selected;
}

bool AutoUpdate::parseVersionsFile(const QString& path)
{
    QFile file(path);
    bool read = false;
    if (file.open(QIODevice::ReadOnly)) {
        VersionsXMLParser parser;
        if (parser.parse(&file)) {
            qDeleteAll(_versions);
            // The parser gives up ownership of the descriptors. The old ones are freed only after
            // a successful parse.
            _versions = parser.takeVersions();
            // A well-formed list without any version counts as not read.
            read = !_versions.isEmpty();
        }
        file.close();
    }
    file.remove();
    return read;
}

// Every end of an operation resets (or goes idle) before it is signalled, so that the receiver
// may start the next operation from the end signal.
void AutoUpdate::transferDone(int error, QString filePath)
{
    // A replaced downloader may still report a further end of its transfer (the downloader
    // ends a broken connection more than once): it must not end the operation that runs now.
    if (sender() != _downloader)
        return;
    _lastError = error;
    if (error != 0) {
        // Kept in a local because the reset sets the state to Idle, and the state decides which
        // end signal is due.
        const int state = _operationState;
        resetAutoupdater();
        if (state == FetchingApplicationList || state == FetchingVersionList)
            emit endGettingLatestVersionInfo(error);
        else if (state == FetchingUpdate)
            emit endDownloadingLatestVersion(error, QString());
        return;
    }

    switch (_operationState) {
    case FetchingApplicationList: {
        LogInfo(QStringLiteral("Finish downloading the global xml."), kTransferContext);
        _operationState = ReadingApplicationList;
        if (!parseAutoupdateFile(filePath)) {
            // An application that is not in the list is no error: the check ends with 0 and no
            // versions, and a download after it reports NothingToDownloadError.
            _operationState = Idle;
            emit endGettingLatestVersionInfo(0);
            return;
        }
        // The name was found but its server or folder is missing, so there is nowhere to fetch the
        // versions from.
        if (_serverUrl.isEmpty() || _serverFolder.isEmpty()) {
            resetAutoupdater();
            emit endGettingLatestVersionInfo(ApplicationNotListedError);
            return;
        }
        LogInfo(QStringLiteral("Start downloading the application xml."), kTransferContext);
        _operationState = FetchingVersionList;
        removeLocalFile(localPath(QLatin1String(kVersionList)));
        const QUrl server(_serverUrl);
        // Starts on the same downloader from inside its done signal, so a downloader must be able
        // to take a new transfer at that point.
        _downloader->downloadFile(server.host(), _serverFolder, _downloadFolder, QLatin1String(kVersionList),
                                  server.userName(), server.password());
        return;
    }
    case FetchingVersionList:
        LogInfo(QStringLiteral("Finish downloading the application xml."), kTransferContext);
        _operationState = ReadingVersionList;
        if (!parseVersionsFile(filePath)) {
            resetAutoupdater();
            emit endGettingLatestVersionInfo(ApplicationNotListedError);
            return;
        }
        // Goes idle without a reset, because a reset would delete the versions just read, which
        // downloadLatestVersion needs.
        _operationState = Idle;
        emit endGettingLatestVersionInfo(0);
        return;
    case FetchingUpdate:
        LogInfo(QStringLiteral("Finish downloading the update."), kTransferContext);
        _capsulePath = filePath;
        // Also drops the versions, so another download needs a new check first.
        resetAutoupdater();
        emit endDownloadingLatestVersion(0, filePath);
        return;
    // An end reported while no transfer is under way changes no state and sends no signal.
    default:
        return;
    }
}

} // namespace AutoUpdateNamespace
} // namespace Kovix
