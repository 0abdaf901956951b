// A port on 127.0.0.1 where a connection attempt is never answered: a listener whose accept
// queue is full, so that the kernel drops further connection requests. It needs no rights and
// no network, where a non-routable address depends on how the machine's network treats it.
#pragma once

#include <QtGlobal>

#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

class UnansweredListener
{
public:
    UnansweredListener()
    {
        _listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (_listener < 0 || bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(_listener, 0) != 0 ||
            getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        for (int i = 0; i < 4; ++i) {
            const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            _fillers.push_back(filler);
        }
        _port = ntohs(address.sin_port);
    }

    ~UnansweredListener()
    {
        for (int filler : _fillers)
            ::close(filler);
        if (_listener >= 0)
            ::close(_listener);
    }

    UnansweredListener(const UnansweredListener&) = delete;
    UnansweredListener& operator=(const UnansweredListener&) = delete;

    // 0 when the listener could not be made.
    quint16 port() const { return _port; }

private:
    int _listener = -1;
    std::vector<int> _fillers;
    quint16 _port = 0;
};
