#include "FTPFileDownloader.h"

#include "FtpClient.h"
#include "UpdateLog.h"

#include <QFile>

namespace Kovix {
namespace AutoUpdateNamespace {

namespace {

// Joins folder and name with exactly one separator when the folder ends in at most one: "/tmp" and
// "/tmp/" with "a.xml" both give "/tmp/a.xml". An empty folder gives "/a.xml", a path at the root.
QString localPath(const QString& folder, const QString& fileName)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + fileName : folder + QLatin1Char('/') + fileName;
}

} // namespace

FTPFileDownloader::FTPFileDownloader() : _ftp(new FtpClient)
{
    _connectTimer.setSingleShot(true);
    _silenceTimer.setSingleShot(true);
    connectClient();
    connect(&_connectTimer, &QTimer::timeout, this, &FTPFileDownloader::timeoutReached);
    connect(&_silenceTimer, &QTimer::timeout, this, &FTPFileDownloader::silenceReached);
}

void FTPFileDownloader::connectClient()
{
    connect(_ftp, &FtpClient::dataTransferProgress, this, [this](qint64 done, qint64) {
        keepWaiting();
        emit progress(done);
    });
    connect(_ftp, &FtpClient::done, this, &FTPFileDownloader::transferDone);
    connect(_ftp, &FtpClient::commandFinished, this, &FTPFileDownloader::commandFinished);
    connect(_ftp, &FtpClient::commandStarted, this, &FTPFileDownloader::commandStarted);
    connect(_ftp, &FtpClient::stateChanged, this, &FTPFileDownloader::stateChanged);
    connect(_ftp, &FtpClient::rawCommandReply, this, &FTPFileDownloader::rawCommandFinished);
}

// The server answered, or a command begins its wait: the silence starts over.
void FTPFileDownloader::keepWaiting()
{
    if (_silenceTimer.isActive())
        _silenceTimer.start();
}

FTPFileDownloader::~FTPFileDownloader()
{
    // The signals are cut first: abort() can change the client's state at once, and stateChanged
    // would then run on a half-destroyed object.
    _ftp->disconnect(this);
    if (_ftp->state() != FtpClient::Unconnected && _ftp->state() != FtpClient::Closing) {
        _ftp->abort();
        _ftp->close();
    }
    // Deletion is deferred because this destructor may be running inside a slot called by the
    // client itself.
    _ftp->deleteLater();
    if (_file != nullptr) {
        _file->close();
        delete _file;
    }
}

bool FTPFileDownloader::isSupportingProgress()
{
    return true;
}

void FTPFileDownloader::downloadFile(const QString& host, const QString& remoteFolder,
                                     const QString& localFolder, const QString& fileName, const QString& user,
                                     const QString& password)
{
    static const char* const context = "FTPFileDownloader::downloadFile";
    LogInfo(QStringLiteral("FTP transfer is beginning..."), context);
    _fileName = fileName;
    _localFolder = localFolder;
    _closing = false;
    _remoteSize = -1;
    _cutShort = false;

    const QString path = localPath(localFolder, fileName);
    delete _file;
    _file = new QFile(path);
    if (_file->exists())
        _file->remove();
    if (!_file->open(QIODevice::WriteOnly)) {
        delete _file;
        _file = nullptr;
        emit done(LocalFileError, QString());
        return;
    }

    LogInfo(QStringLiteral("Push FTP command : Open connection to the host."), context);
    _ftp->connectToHost(host, _port);
    LogInfo(QStringLiteral("Push FTP command : Login."), context);
    if (user.isEmpty())
        _ftp->login();
    else
        _ftp->login(user, password);
    LogInfo(QStringLiteral("Push FTP command : Browse repertories."), context);
    // No folder named: the file lies in the folder the login lands in. A folder change
    // without a folder is refused by strict servers.
    _ftp->cd(remoteFolder.isEmpty() ? QStringLiteral(".") : remoteFolder);
    LogInfo(QStringLiteral("Push FTP command : Get size of the file."), context);
    _ftp->rawCommand(QStringLiteral("TYPE I"));
    _sizeCommandId = _ftp->rawCommand(QStringLiteral("SIZE ") + fileName);
    _ftp->rawCommand(QStringLiteral("TYPE A"));
    LogInfo(QStringLiteral("Push FTP command : Get file."), context);
    _ftp->get(fileName, _file, FtpClient::Binary);
    LogInfo(QStringLiteral("Push FTP command : Close connection."), context);
    _ftp->close();
}

void FTPFileDownloader::commandStarted(int)
{
    static const char* const context = "FTPFileDownloader::commandStarted";
    keepWaiting();
    switch (_ftp->currentCommand()) {
    case FtpClient::ConnectToHost:
        LogInfo(QStringLiteral("Pop FTP command : Open connection to the host."), context);
        break;
    case FtpClient::Login:
        LogInfo(QStringLiteral("Pop FTP command : Login."), context);
        break;
    case FtpClient::Close:
        LogInfo(QStringLiteral("Pop FTP command : Close connection."), context);
        break;
    case FtpClient::Cd:
        LogInfo(QStringLiteral("Pop FTP command : Browse repertories."), context);
        break;
    case FtpClient::Get:
        LogInfo(QStringLiteral("Pop FTP command : Get file."), context);
        break;
    default:
        break;
    }
}

void FTPFileDownloader::commandFinished(int, bool error)
{
    static const char* const context = "FTPFileDownloader::commandFinished";
    keepWaiting();
    const FtpClient::Command command = _ftp->currentCommand();
    // A server may end a retrieval early and still call it complete: what arrived must be the
    // size it gave, or the file is cut short.
    if (!error && command == FtpClient::Get && _remoteSize >= 0 && _file != nullptr &&
        _file->size() != _remoteSize) {
        _cutShort = true;
        error = true;
    }
    if (!error) {
        const char* what = nullptr;
        switch (command) {
        case FtpClient::ConnectToHost:
            what = "Open connection to the host.";
            break;
        case FtpClient::Login:
            what = "Login.";
            break;
        case FtpClient::Close:
            what = "Close connection.";
            break;
        case FtpClient::Cd:
            what = "Browse repertories.";
            break;
        case FtpClient::Get:
            what = "Get file.";
            break;
        default:
            break;
        }
        if (what != nullptr)
            LogInfo(QStringLiteral("FTP command finished : ") + QLatin1String(what), context);
        return;
    }
    switch (command) {
    case FtpClient::ConnectToHost:
        _error = ConnectionError;
        LogError(QStringLiteral("FTP error : CONNECTION_ERROR"), context);
        break;
    case FtpClient::Login:
        _error = LoginError;
        LogError(QStringLiteral("FTP error : LOGIN_ERROR"), context);
        break;
    case FtpClient::Close:
        _error = CloseConnectionError;
        LogError(QStringLiteral("FTP error : CLOSE_CONNECTION_ERROR"), context);
        break;
    case FtpClient::Cd:
        _error = BrowsingError;
        LogError(QStringLiteral("FTP error : BROWSING_ERROR"), context);
        break;
    case FtpClient::Get:
        _error = DownloadError;
        LogError(QStringLiteral("FTP error : DOWNLOAD_ERROR"), context);
        break;
    default:
        _error = UnknownError;
        LogError(QStringLiteral("FTP error : UNKNOWN_ERROR"), context);
        break;
    }
}

void FTPFileDownloader::rawCommandFinished(int, const QString& detail)
{
    keepWaiting();
    if (_ftp->currentId() != _sizeCommandId)
        return;
    bool isNumber = false;
    const qint64 value = detail.trimmed().toLongLong(&isNumber, 10);
    _remoteSize = isNumber ? value : -1;
    emit size(_remoteSize);
}

// Closes and deletes the partial file so that a failed transfer leaves nothing behind that could
// be taken for a complete one. With no file open it does nothing, so several failure paths may
// call it in turn.
void FTPFileDownloader::dropLocalFile()
{
    if (_file == nullptr)
        return;
    _file->close();
    if (_file->exists())
        _file->remove();
    delete _file;
    _file = nullptr;
}

void FTPFileDownloader::transferDone(bool error)
{
    static const char* const context = "FTPFileDownloader::transferDone";
    _silenceTimer.stop();
    if (_file != nullptr)
        _file->close();
    if (error || _cutShort) {
        LogInfo(QStringLiteral("FTP transfer finished with an error."), context);
        dropLocalFile();
        // A cut file stays the retrieval's failure, whatever the close that followed it did.
        emit done(_cutShort ? int(DownloadError) : _error, QString());
        return;
    }
    LogInfo(QStringLiteral("FTP transfer is finished."), context);
    _error = NoError;
    const QString path = localPath(_localFolder, _fileName);
    delete _file;
    _file = nullptr;
    emit done(NoError, path);
}

void FTPFileDownloader::stateChanged(int state)
{
    static const char* const context = "FTPFileDownloader::stateChanged";
    keepWaiting();
    switch (state) {
    case FtpClient::Unconnected:
        LogInfo(QStringLiteral("FTP current state : Unconnected"), context);
        if (!_closing) {
            // The line went down without an orderly close.
            _connectTimer.stop();
            _silenceTimer.stop();
            dropLocalFile();
            emit done(ConnectionError, QString());
        }
        break;
    case FtpClient::HostLookup:
        LogInfo(QStringLiteral("FTP current state : HostLookup"), context);
        break;
    case FtpClient::Connecting:
        LogInfo(QStringLiteral("FTP current state : Connecting"), context);
        if (_timeout != 0)
            _connectTimer.start(int(_timeout) * 1000);
        break;
    case FtpClient::Connected:
        LogInfo(QStringLiteral("FTP current state : Connected"), context);
        if (_timeout != 0) {
            _connectTimer.stop();
            _silenceTimer.start(int(_timeout) * 1000);
        }
        break;
    case FtpClient::LoggedIn:
        LogInfo(QStringLiteral("FTP current state : LoggedIn"), context);
        break;
    case FtpClient::Closing:
        LogInfo(QStringLiteral("FTP current state : Closing"), context);
        _closing = true;
        break;
    default:
        break;
    }
}

void FTPFileDownloader::timeoutReached()
{
    _silenceTimer.stop();
    _ftp->abort();
    _ftp->close();
    dropLocalFile();
    emit done(ConnectionError, QString());
}

void FTPFileDownloader::silenceReached()
{
    // A server that keeps the line and says nothing would not answer a close either: the
    // client goes, with its line, and a fresh one serves the next transfer.
    LogError(QStringLiteral("FTP error : CONNECTION_ERROR"), "FTPFileDownloader::silenceReached");
    _ftp->disconnect(this);
    _ftp->deleteLater();
    _ftp = new FtpClient;
    connectClient();
    dropLocalFile();
    emit done(ConnectionError, QString());
}

} // namespace AutoUpdateNamespace
} // namespace Kovix
