// Counted sequences in the records' stream layout: a 32-bit element count, then the elements.
// Reading appends element by element and stops at the stream's first failure, so a count that
// promises more than the data holds never makes us reserve room for it.
#pragma once

#include <QDataStream>

namespace RecordStream {

template <typename Container, typename WriteElement>
void writeSequence(QDataStream& stream, const Container& items, WriteElement writeElement)
{
    stream << quint32(items.size());
    for (const auto& item : items)
        writeElement(stream, item);
}

template <typename Container, typename ReadElement>
void readSequence(QDataStream& stream, Container& items, ReadElement readElement)
{
    items.clear();
    quint32 count = 0;
    stream >> count;
    for (quint32 i = 0; i < count && stream.status() == QDataStream::Ok; ++i) {
        typename Container::value_type item{};
        readElement(stream, item);
        if (stream.status() != QDataStream::Ok)
            break;
        items.append(item);
    }
}

} // namespace RecordStream
