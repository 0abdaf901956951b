// The application bundle's resources: QuorvelUninstaller.app/Contents/Resources beside
// Contents/MacOS, where the program lives.
#pragma once

#include <QImage>
#include <QString>

class UninstallerBundle
{
public:
    // The bundle of the running program.
    static UninstallerBundle mainBundle();

    explicit UninstallerBundle(const QString& resourcesPath) : m_resourcesPath(resourcesPath) {}

    QString resourcesPath() const { return m_resourcesPath; }

    // Path of the resource name.type, or an empty string when no such file exists.
    QString pathForResource(const QString& name, const QString& type) const;

    // The image named name (with or without its extension): PNG, JPEG or an icon file; a null
    // image when none is found or it does not decode.
    QImage imageNamed(const QString& name) const;

private:
    QString m_resourcesPath;
};

// An icon file ("icns"): the largest of its PNG-coded images; a null image when it holds none.
QImage ReadIconFile(const QByteArray& data);
