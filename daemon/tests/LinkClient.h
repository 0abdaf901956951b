// A client of the daemon's local link as the graphical application is one: it connects to the
// port, keeps every message it receives and waits for the one a test expects.
#pragma once

#include "CommunicationClient.h"
#include "CommunicationMessageType.h"
#include "PayloadStream.h"
#include "SerializableDevice.h"

#include <KovixTestWait.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QList>
#include <QPair>

#include <functional>

class LinkClient
{
public:
    struct Message
    {
        quint32 type;
        QByteArray payload;
    };

    explicit LinkClient(quint16 port) : _client(port)
    {
        QObject::connect(&_client, &CommunicationClient::messageReceived,
                         [this](quint32 type, QByteArray payload) {
                             _received.append({type, payload});
                         });
    }

    bool connectToDaemon(int timeoutMs = 20000)
    {
        _client.tryConnection();
        return waitFor([this] { return _client.isConnected(); }, timeoutMs);
    }

    void send(quint32 type, const QByteArray& payload = QByteArray()) { _client.sendMessage(type, payload); }

    // Waits for a message of that type, not yet taken, that the predicate accepts; takes it.
    bool take(quint32 type, Message* message = nullptr,
              const std::function<bool(const QByteArray&)>& accept = nullptr, int timeoutMs = 20000)
    {
        int found = -1;
        const bool arrived = waitFor(
            [&] {
                for (int i = 0; i < _received.size(); ++i) {
                    if (_received[i].type == type && (!accept || accept(_received[i].payload))) {
                        found = i;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        if (!arrived)
            return false;
        if (message != nullptr)
            *message = _received[found];
        _received.removeAt(found);
        return true;
    }

    int count(quint32 type) const
    {
        int n = 0;
        for (const Message& message : _received)
            n += message.type == type ? 1 : 0;
        return n;
    }

    // The drives the daemon manages, from message 5: its records, asked for and answered before
    // the reply to a type it does not handle, taken out of what was heard. False when the
    // answer does not come.
    bool devices(QList<SerializableDevice>& records, int timeoutMs = 20000)
    {
        const int from = _received.size();
        send(CMT_GET_DEVICES);
        send(40);
        if (!waitFor(
                [&] {
                    for (int i = from; i < _received.size(); ++i) {
                        if (_received[i].type == CMT_UNKNOWN)
                            return true;
                    }
                    return false;
                },
                timeoutMs))
            return false;
        records.clear();
        while (_received.size() > from) {
            const Message message = _received.takeAt(from);
            if (message.type == CMT_UNKNOWN)
                break;
            if (message.type == CMT_ADD_DEVICE)
                records.append(DeviceRecord(message.payload));
        }
        return true;
    }

    static SerializableDevice DeviceRecord(const QByteArray& payload)
    {
        PayloadReader in(payload);
        SerializableDevice device;
        in >> device;
        return device;
    }

    // Lets the event loop run for a while (to show that something does not arrive).
    static void settle(int ms)
    {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    static bool waitFor(const std::function<bool()>& condition, int timeoutMs = 20000)
    {
        return KovixTest::WaitUntil(condition, timeoutMs);
    }

    QList<Message> _received;

private:
    CommunicationClient _client;
};

// The serial at the front of a payload.
inline QString PayloadSerial(const QByteArray& payload)
{
    PayloadReader in(payload);
    QString serial;
    in >> serial;
    return serial;
}
