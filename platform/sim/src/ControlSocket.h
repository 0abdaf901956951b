// A Unix stream socket served by a thread of its own: each line a request, each answer the
// handler's text.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace KovixSim {

class ControlSocket
{
public:
    using Handler = std::function<std::string(const std::string& line)>;
    explicit ControlSocket(Handler handler);
    ~ControlSocket(); // stops the thread and removes the socket file
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    bool start(const std::string& path, std::string* error);

private:
    void serve();

    Handler _handler;
    std::string _path;
    int _listener = -1;
    int _wake[2] = {-1, -1};
    std::thread _thread;
};

} // namespace KovixSim
