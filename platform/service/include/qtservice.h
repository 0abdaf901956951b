// The service kit the daemon runs under: it parses the service command line, runs the service
// as a detached background copy of the program (marked by QTSERVICE_RUN, working folder "/"),
// serves a control socket named after the service under /var/tmp/ and drives the service
// through start() and stop().
//
// Command line: no option starts the service in the background and ends with 0 once the
// background copy serves its control socket, or with 1 and the reason when it does not; while
// another instance runs (it answers on the socket, or its copy holds the socket's lock), the
// start ends with 1 and says so, and that instance keeps its socket. -e/-exec runs it in the
// foreground without the socket;
// -t/-terminate, -p/-pause, -r/-resume, -c/-command N talk to the running instance;
// -v/-version and -h/-help print; -i/-install and -u/-uninstall are refused here, since this
// system has no service registry to write to.
//
// Control socket: one request line per connection ("alive", "terminate", "pause", "resume" or
// "num:N", ended by "\r\n"), answered "true" or "false", then the instance closes it.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>

class QtServiceController
{
public:
    explicit QtServiceController(const QString& name);

    QString serviceName() const { return _name; }
    // The control socket's full name.
    QString socketPath() const;

    // True when an instance answers "alive" with "true".
    bool isRunning() const;
    bool stop();
    bool pause();
    bool resume();
    bool sendCommand(int code);

    // Sends one request and returns the instance's answer; false when nobody answers.
    bool sendRequest(const QString& request, int timeoutMs = 5000) const;

    static QString SocketPath(const QString& serviceName);

private:
    QString _name;
};

class QtServiceBase
{
public:
    enum StartupType
    {
        AutoStartup = 0,
        ManualStartup
    };
    enum ServiceFlag
    {
        Default = 0x00,
        CanBeSuspended = 0x01,
        CannotBeStopped = 0x02,
        NeedsStopOnShutdown = 0x04
    };
    Q_DECLARE_FLAGS(ServiceFlags, ServiceFlag)

    QtServiceBase(int argc, char** argv, const QString& name);
    virtual ~QtServiceBase();
    QtServiceBase(const QtServiceBase&) = delete;
    QtServiceBase& operator=(const QtServiceBase&) = delete;

    QString serviceName() const { return _name; }
    QString serviceDescription() const { return _description; }
    void setServiceDescription(const QString& description) { _description = description; }
    StartupType startupType() const { return _startupType; }
    void setStartupType(StartupType type) { _startupType = type; }
    ServiceFlags serviceFlags() const { return _flags; }
    void setServiceFlags(ServiceFlags flags) { _flags = flags; }
    // How long a start waits for its background copy to serve the control socket.
    void setStartTimeout(int milliseconds) { _startTimeoutMs = milliseconds; }

    // Runs what the command line asks for; the process's exit status.
    int exec();

    static QtServiceBase* instance();

    // Answers one control request ("alive", "terminate", ...); the text of the answer. Used by
    // the control socket; a terminate also ends the event loop.
    QString handleRequest(const QString& request);

protected:
    virtual void start() = 0;
    virtual void stop() {}
    virtual void pause() {}
    virtual void resume() {}
    virtual void processCommand(int code) { Q_UNUSED(code); }

    virtual void createApplication(int& argc, char** argv) = 0;
    virtual int executeApplication() = 0;

private:
    int runService(bool withControlSocket);
    int startDetached();
    // Tells the starting process, when there is one, that the copy came up or why not.
    bool reportStart(const QString& line);
    void requestStop();
    void printHelp() const;
    void printVersion() const;

    static QtServiceBase* Instance;

    QString _name;
    QString _description;
    StartupType _startupType = AutoStartup;
    ServiceFlags _flags = Default;
    int _argc;
    char** _argv;
    QStringList _arguments;
    bool _stopped = false;
    int _readyFd = -1; // the background copy's end of the line to its starting process
    int _startTimeoutMs = 20000;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(QtServiceBase::ServiceFlags)

template <typename Application> class QtService : public QtServiceBase
{
public:
    QtService(int argc, char** argv, const QString& name) : QtServiceBase(argc, argv, name) {}
    ~QtService() override { delete _application; }

protected:
    Application* application() const { return _application; }

    void createApplication(int& argc, char** argv) override { _application = new Application(argc, argv); }
    int executeApplication() override { return Application::exec(); }

private:
    Application* _application = nullptr;
};
