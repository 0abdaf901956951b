// An update server on the FTP test server: the application list, a version list and update
// files, as the update check expects to find them.
#pragma once

#include "FtpTestServer.h"

#include <QString>
#include <QStringList>

struct UpdateVersion
{
    UpdateVersion(const QString& number_, const QString& platform_ = QStringLiteral("MAC"))
        : number(number_), platform(platform_)
    {
    }

    QString number;
    QString platform;
    QString capsulePath; // empty: "/updates/Quorvel-<number>.dmg"
    QString extra;       // more child elements of the "version" element
    bool withDependencies = true;
};

class UpdateServerFixture
{
public:
    bool start(const QStringList& options = QStringList()) { return server.start(options); }

    QString serverUrl() const { return QStringLiteral("ftp://kovix:secret@127.0.0.1/"); }

    void writeApplicationList(const QString& applicationName = QStringLiteral("Kovix Quorvel"))
    {
        server.addFile(
            QStringLiteral("apps/autoupdate.xml"),
            QStringLiteral("<?xml version=\"1.0\"?>\n<applications>\n"
                           "  <application><name>Kovix Other</name><server>ftp://x:y@127.0.0.1/</server>"
                           "<path>other</path></application>\n"
                           "  <application><name>%1</name><server>%2</server><path>quorvel</path>"
                           "</application>\n</applications>\n")
                .arg(applicationName, serverUrl())
                .toUtf8());
    }

    static QString versionElement(const UpdateVersion& version)
    {
        const QString capsulePath = version.capsulePath.isEmpty()
                                        ? QStringLiteral("/updates/Quorvel-%1.dmg").arg(version.number)
                                        : version.capsulePath;
        return QStringLiteral("<version><number>%1</number><published>2026-12-01</published>"
                              "<platform>%2</platform><capsule><server>ftp://kovix:secret@127.0.0.1/</server>"
                              "<path>%3</path></capsule>%4"
                              "<lang name=\"EN\"><titre>Quorvel %1</titre><description>Fixes</description>"
                              "<changelog><![CDATA[- faster]]></changelog></lang>%5</version>\n")
            .arg(version.number, version.platform, capsulePath,
                 version.withDependencies ? QStringLiteral("<dependencies><item><name>QRV</name>"
                                                           "<branch>2.7</branch></item></dependencies>")
                                          : QString(),
                 version.extra);
    }

    void writeVersionList(const QList<UpdateVersion>& versions)
    {
        QString body = QStringLiteral("<?xml version=\"1.0\"?>\n<versions version=\"1.0\"><product>\n");
        for (const UpdateVersion& version : versions)
            body += versionElement(version);
        body += QStringLiteral("</product></versions>\n");
        server.addFile(QStringLiteral("quorvel/versions.xml"), body.toUtf8());
    }

    void writeRawVersionList(const QByteArray& content)
    {
        server.addFile(QStringLiteral("quorvel/versions.xml"), content);
    }

    void writeUpdateFile(const QString& number, const QByteArray& content)
    {
        server.addFile(QStringLiteral("updates/Quorvel-%1.dmg").arg(number), content);
    }

    FtpTestServer server;
};
