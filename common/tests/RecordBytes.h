// Helpers for byte-exact stream checks.
#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>

// "00 0a ff" -> the three bytes; spaces are ignored.
inline QByteArray hexBytes(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// The payload stream of the link: big-endian (the default), version 12.
template <typename T> QByteArray streamed(const T& value)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_4_8);
    stream << value;
    return bytes;
}

template <typename T> QDataStream::Status unstreamed(const QByteArray& bytes, T& value)
{
    QDataStream stream(bytes);
    stream.setVersion(QDataStream::Qt_4_8);
    stream >> value;
    return stream.status();
}
