// Reads a version list ("versions.xml") into version descriptors.
#pragma once

#include <QDomDocument>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVector>

class QIODevice;
class QDomElement;

namespace Kovix {
namespace AutoUpdateNamespace {

struct VersionInfo
{
    QString title;
    QString description;
    QString changelog;
};

class VersionDescriptor
{
public:
    VersionDescriptor() = default;
    VersionDescriptor(const VersionDescriptor&) = delete;
    VersionDescriptor& operator=(const VersionDescriptor&) = delete;
    virtual ~VersionDescriptor();

    QString number;
    QString published;
    QString platform;
    QString capsuleServer;
    QString capsulePath;
    QHash<QString, VersionInfo*> langs; // owned
    QHash<QString, QString> dependencies;
};

class VersionsXMLParser : public QObject
{
    Q_OBJECT

public:
    VersionsXMLParser() = default;
    ~VersionsXMLParser() override;

    // Reads the whole list; false (and no descriptor) when the document or any "version"
    // element is bad.
    bool parse(QIODevice* device);
    // Hands the descriptors over to the caller, who owns them from then on.
    QVector<VersionDescriptor*> takeVersions();

private:
    VersionDescriptor* parseVersion(const QDomElement& element);
    void clear();

    QVector<VersionDescriptor*> _versions;
    QDomDocument _document;
};

} // namespace AutoUpdateNamespace
} // namespace Kovix
