#pragma once

#include <QFile>
#include <QTemporaryDir>

// A catalogue file written into a temporary folder that goes with the object.
class CatalogueFile
{
public:
    explicit CatalogueFile(const QByteArray& content)
    {
        QFile file(path());
        if (file.open(QIODevice::WriteOnly))
            file.write(content);
    }
    QString path() const { return dir_.filePath(QStringLiteral("devices.xml")); }

private:
    QTemporaryDir dir_;
};
