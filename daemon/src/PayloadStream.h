// Payload streams of the local link: big-endian, stream version 12 (Qt 4.8), whatever the
// library's default is now.
#pragma once

#include <QByteArray>
#include <QDataStream>

// Appends to the payload; a payload nothing was written to stays null.
class PayloadWriter : public QDataStream
{
public:
    explicit PayloadWriter(QByteArray& payload)
        : QDataStream(&payload, QIODevice::WriteOnly | QIODevice::Append)
    {
        setVersion(QDataStream::Qt_4_8);
    }
};

// Reads from the start; what is missing reads as empty, false and 0.
class PayloadReader : public QDataStream
{
public:
    explicit PayloadReader(const QByteArray& payload) : QDataStream(payload)
    {
        setVersion(QDataStream::Qt_4_8);
    }
};
