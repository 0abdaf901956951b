// FTP client with a queued-command model: every call queues one command and returns its
// identifier at once; the commands run one after the other from the event loop and report
// through commandStarted / commandFinished, and done() once the queue has run dry. A failing
// command drops the commands queued behind it. Transfers use passive mode.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QIODevice;
class QTcpSocket;

class FtpClient : public QObject
{
    Q_OBJECT

public:
    enum State
    {
        Unconnected = 0,
        HostLookup = 1,
        Connecting = 2,
        Connected = 3,
        LoggedIn = 4,
        Closing = 5
    };
    enum Command
    {
        None,
        ConnectToHost,
        Login,
        Close,
        Cd,
        Get,
        RawCommand
    };
    enum TransferType
    {
        Binary,
        Ascii
    };
    enum Error
    {
        NoError,
        UnknownError,
        HostNotFound,
        ConnectionRefused,
        NotConnected
    };

    // Longest reply line the client keeps; a server that sends more is cut off.
    static const int MaxReplyLineLength = 64 * 1024;

    explicit FtpClient(QObject* parent = nullptr);
    ~FtpClient() override;

    int connectToHost(const QString& host, quint16 port = 21);
    // An empty user logs in anonymously.
    int login(const QString& user = QString(), const QString& password = QString());
    int cd(const QString& dir);
    int rawCommand(const QString& command);
    int get(const QString& file, QIODevice* device, TransferType type = Binary);
    int close();
    // Drops the current and every queued command; the current one finishes with an error.
    // Commands queued after the call run as usual.
    void abort();

    int currentId() const;
    Command currentCommand() const;
    State state() const { return _state; }
    Error error() const { return _error; }
    QString errorString() const { return _errorString; }
    bool hasPendingCommands() const;

signals:
    void stateChanged(int state);
    void commandStarted(int id);
    void commandFinished(int id, bool error);
    void done(bool error);
    void rawCommandReply(int replyCode, const QString& detail);
    void dataTransferProgress(qint64 done, qint64 total);

private:
    struct PendingCommand
    {
        int id = 0;
        Command kind = None;
        QString text;     // host, user, folder, raw command or file name
        QString password; // login only
        quint16 port = 0;
        QPointer<QIODevice> device;
        TransferType type = Binary;
    };
    // Steps inside one command that needs several exchanges.
    enum Step
    {
        Idle,
        AwaitGreeting,
        AwaitUser,
        AwaitPassword,
        AwaitReply,
        AwaitType,
        AwaitPassive,
        AwaitRetrieve,
        Transferring,
        AwaitQuit
    };

    int enqueue(PendingCommand command);
    void scheduleNext();
    void startNext();
    void finishCurrent(bool failed, Error error = NoError, const QString& text = QString(),
                       bool dropQueue = true);
    void setState(State state);
    void send(const QString& line);
    void handleReply(int code, const QString& text);
    void controlReadyRead();
    void controlError();
    void controlDisconnected();
    void connectionLost(const QString& reason);
    void openDataConnection(const QString& passiveReply);
    void dataReadyRead();
    void dataFinished();
    void maybeFinishTransfer();
    void closeDataConnection();

    QTcpSocket* _control;
    QTcpSocket* _data = nullptr;
    QList<PendingCommand> _queue;
    PendingCommand _current;
    bool _running = false;
    bool _scheduled = false;
    bool _failedSinceDone = false; // a command failed since the last done()
    int _nextId = 1;
    State _state = Unconnected;
    Error _error = NoError;
    QString _errorString;
    Step _step = Idle;
    QByteArray _lineBuffer;
    int _multiLineCode = 0;
    int _staleReplies = 0; // replies still owed for commands that already ended
    QString _multiLineText;
    qint64 _transferred = 0;
    qint64 _transferTotal = 0;
    bool _dataDone = false;
    bool _replyDone = false;
    bool _replyFailed = false; // the server refused QUIT: closing failed, the line is closed anyway
    QString _replyText;
};
