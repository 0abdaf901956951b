// The daemon's entry point under the service kit: brings up the framework application and the
// controller on start(), tears them down in the opposite order on stop().
#pragma once

#include <qtservice.h>

#include <QCoreApplication>

#include <string>
#include <vector>

namespace Kovix {
class VuApplication;
}
class ControllerDaemon;

class Service : public QtService<QCoreApplication>
{
public:
    Service(int argc, char** argv);
    ~Service() override;

    ControllerDaemon* controller() const { return _controller; }

protected:
    void start() override;
    void stop() override;
    void pause() override;
    void resume() override;

private:
    Kovix::VuApplication* _application = nullptr;
    ControllerDaemon* _controller = nullptr;
    std::vector<std::string> _arguments;
};
