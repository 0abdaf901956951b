/*
 * Answers line requests on a Unix stream socket from one background thread. start binds the
 * socket, opens a wake pipe and only then launches serve, which polls the pipe, the listener and
 * the clients together and runs the handler on that same thread. The destructor writes to the
 * pipe, joins the thread and only then closes the shared descriptors, so serve does not lose them
 * while polling. start may succeed once per object, because assigning over a running std::thread
 * terminates the program.
 */
#include "ControlSocket.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace KovixSim {

namespace {

// A request line longer than this ends the connection: nothing legitimate comes near it.
const size_t kLongestLine = 4096;

// send may take only part of the text, so done counts what has gone out and the loop sends the
// rest. MSG_NOSIGNAL turns a vanished client into a false return instead of a SIGPIPE that would
// end the process.
bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

ControlSocket::ControlSocket(Handler handler) : _handler(std::move(handler)) {}

ControlSocket::~ControlSocket()
{
    // The thread is joinable only after a successful start; otherwise there is nobody to wake.
    if (_thread.joinable()) {
        const char byte = 0;
        while (::write(_wake[1], &byte, 1) < 0 && errno == EINTR) {
        }
        _thread.join();
    }
    for (int fd : {_listener, _wake[0], _wake[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
    if (_listener >= 0)
        ::unlink(_path.c_str());
}

bool ControlSocket::start(const std::string& path, std::string* error)
{
    auto fail = [&](const std::string& message) {
        if (error != nullptr)
            *error = message;
        return false;
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the closing NUL, hence >=: a path that fills the array exactly is
    // refused.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return fail("control socket path \"" + path + "\" is empty or too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(std::string("control socket: ") + std::strerror(errno));
    ::unlink(path.c_str()); // a file left by an earlier run
    // Only the owner may drive the simulation.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        // Saved first, since close may change errno.
        const std::string reason = std::strerror(errno);
        ::close(fd);
        return fail("control socket \"" + path + "\": " + reason);
    }
    if (::pipe2(_wake, O_CLOEXEC) != 0) {
        const std::string reason = std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return fail("control socket: " + reason);
    }
    _listener = fd;
    _path = path;
    _thread = std::thread([this] { serve(); });
    return true;
}

void ControlSocket::serve()
{
    std::map<int, std::string> clients; // descriptor, unfinished line
    for (;;) {
        // Rebuilt each round because clients come and go; slots 0 and 1 are fixed and clients
        // start at 2.
        std::vector<pollfd> watched = {{_wake[0], POLLIN, 0}, {_listener, POLLIN, 0}};
        for (const auto& client : clients)
            watched.push_back({client.first, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (watched[0].revents != 0)
            break;
        if (watched[1].revents & POLLIN) {
            const int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                clients[client];
        }
        // A client accepted above is not in watched yet and waits for the next round. Accepting
        // before the closes below also keeps it from taking over a descriptor number still listed
        // in watched.
        for (size_t i = 2; i < watched.size(); ++i) {
            if (watched[i].revents == 0)
                continue;
            const int fd = watched[i].fd;
            char buffer[1024];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            bool keep = n > 0;
            if (keep) {
                std::string& pending = clients[fd];
                pending.append(buffer, static_cast<size_t>(n));
                size_t end = std::string::npos;
                // One read may hold several lines and part of another; the part stays in pending
                // until its newline arrives.
                while (keep && (end = pending.find('\n')) != std::string::npos) {
                    std::string line = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    if (line.size() > kLongestLine)
                        break;
                    keep = WriteAll(fd, _handler(line));
                }
                // end is npos when the lines ran out, so with keep still set any other value means
                // the loop broke off at an overlong line.
                if (keep && (pending.size() > kLongestLine || end != std::string::npos)) {
                    WriteAll(fd, "ERROR request line too long\n");
                    keep = false;
                }
            }
            if (!keep) {
                ::close(fd);
                clients.erase(fd);
            }
        }
    }
    for (const auto& client : clients)
        ::close(client.first);
}

} // namespace KovixSim
