/*
 * Finds files in the bundle's Resources directory and decodes images from them. imageNamed asks
 * pathForResource for a path, then hands icon files to ReadIconFile and others to QImage. A file
 * that is not found gives an empty path, and from there a null image.
 */
#include "Bundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

UninstallerBundle UninstallerBundle::mainBundle()
{
    return UninstallerBundle(QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../Resources"));
}

QString UninstallerBundle::pathForResource(const QString& name, const QString& type) const
{
    if (name.isEmpty())
        return QString();
    QString path = m_resourcesPath + '/' + name;
    if (!type.isEmpty())
        path += '.' + type;
    return QFileInfo(path).isFile() ? path : QString();
}

QImage UninstallerBundle::imageNamed(const QString& name) const
{
    QString path = pathForResource(name, QString());
    if (path.isEmpty()) {
        // The order decides between files of the same name: logo.png is taken before logo.icns.
        for (const char* type : {"png", "icns", "jpg", "jpeg"}) {
            path = pathForResource(name, type);
            if (!path.isEmpty())
                break;
        }
    }
    if (path.isEmpty())
        return QImage();
    if (path.endsWith(".icns", Qt::CaseInsensitive)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QImage();
        return ReadIconFile(file.readAll());
    }
    return QImage(path);
}

QImage ReadIconFile(const QByteArray& data)
{
    // "icns", total length, then entries of type, length (header included), data.
    static const QByteArray pngSignature("\x89PNG\r\n\x1a\n", 8);
    if (data.size() < 8 || !data.startsWith("icns"))
        return QImage();
    // The smaller of the declared and the real size bounds the walk, so a truncated file is not
    // read past its end.
    const qint64 total = qMin<qint64>(qFromBigEndian<quint32>(data.constData() + 4), data.size());
    QImage best;
    qint64 offset = 8;
    while (offset + 8 <= total) {
        const quint32 length = qFromBigEndian<quint32>(data.constData() + offset + 4);
        // A length below 8 cannot cover the entry's own header, and 0 would leave the offset where
        // it is and loop forever.
        if (length < 8 || length > total - offset)
            break;
        const QByteArray payload = data.mid(offset + 8, length - 8);
        if (payload.startsWith(pngSignature)) {
            QImage image = QImage::fromData(payload, "PNG");
            if (!image.isNull() && image.width() * image.height() > best.width() * best.height())
                best = image;
        }
        offset += length;
    }
    return best;
}
