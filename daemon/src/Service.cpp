#include "Service.h"

#include "ControllerDaemon.h"
#include "DaemonLog.h"

#include <KovixSim/Simulation.h>
#include <VuApplication.h>
#include <VuLogger.h>

#include <cstdio>

Service::Service(int argc, char** argv)
    : QtService<QCoreApplication>(argc, argv, QStringLiteral("KovixQuorvelDaemon"))
{
    for (int i = 0; i < argc; ++i)
        _arguments.emplace_back(argv[i]);
    setServiceDescription(QStringLiteral("KovixQuorvelDaemon"));
    setStartupType(QtServiceBase::AutoStartup);
}

Service::~Service()
{
    // The simulated hardware goes with the service that plugged it in.
    KovixSim::StopFromEnvironment();
}

void Service::start()
{
    if (_application != nullptr)
        return;

    // --- Simulated hardware -------------------------------------------------------------
    // This machine has no drives of its own: the registry, the mount table and the drives come
    // from $KOVIX_SIM_HARDWARE, and $KOVIX_SIM_CONTROL plugs and unplugs them. It must stand
    // before the framework's system-events thread registers its notifications.
    std::string simulationError;
    if (!KovixSim::StartFromEnvironment(&simulationError))
        fprintf(stderr, "%s\n", simulationError.c_str());
    // -------------------------------------------------------------------------------------

    _application = new Kovix::VuApplication(_arguments);
    _application->start();
    _controller = new ControllerDaemon();

    DaemonLog::applyStoredSettings();
}

void Service::stop()
{
    if (_application == nullptr)
        return;
    DaemonLog::info(QStringLiteral("About to delete  _controller."), "Service::stop()");
    delete _controller;
    _controller = nullptr;
    _application->stop(0);
    delete _application;
    _application = nullptr;
}

void Service::pause()
{
    stop();
}

void Service::resume()
{
    start();
}
