// The uninstaller's description of what it removes, read from the bundle's params.plist and
// checked against the digests of the files shipped with the build.
#pragma once

#include "Bundle.h"
#include "UninstallerParametersEntry.h"

#include <QImage>
#include <QList>
#include <QMap>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>

class UninstallerParameters : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QList<UninstallerParametersEntry*> items READ items NOTIFY itemsChanged)
    Q_PROPERTY(QVariantList files READ files NOTIFY filesChanged)
    Q_PROPERTY(QString welcomeText READ welcomeText NOTIFY textsChanged)
    Q_PROPERTY(QString welcomeTitle READ welcomeTitle NOTIFY textsChanged)
    Q_PROPERTY(QString endText READ endText NOTIFY textsChanged)
    Q_PROPERTY(QString endTitle READ endTitle NOTIFY textsChanged)
    Q_PROPERTY(QString windowTitle READ windowTitle NOTIFY textsChanged)
    Q_PROPERTY(QImage backgroundImage READ backgroundImage NOTIFY textsChanged)
    Q_PROPERTY(QVariantMap plistContent READ plistContent NOTIFY textsChanged)

public:
    // Expected MD5 digests (32 lowercase hexadecimal characters): "params.plist" for the list,
    // and one per script name.
    using Digests = QMap<QString, QString>;

    // The digests of the files this build ships.
    static Digests builtInDigests();

    // The shared description over the main bundle, created on first use.
    static UninstallerParameters* parameters();

    UninstallerParameters(const UninstallerBundle& bundle, const Digests& digests, QObject* parent = nullptr);

    const UninstallerBundle& bundle() const { return m_bundle; }

    // Reads the list; true when the description is complete and intact.
    bool loadParameters();
    // Every file shipped with the build is the one it was shipped with.
    bool checkFiles() const;

    static QString MD5FromFile(const QString& path);

    // Whether at least one checked item requires privileges, or needs a restart.
    bool requiresPrivileges() const;
    bool needsReboot() const;
    QList<UninstallerParametersEntry*> checkedItems() const;

    QList<UninstallerParametersEntry*> items() const { return m_items; }
    QVariantList files() const { return m_files; }
    QString welcomeText() const { return m_welcomeText; }
    QString welcomeTitle() const { return m_welcomeTitle; }
    QString endText() const { return m_endText; }
    QString endTitle() const { return m_endTitle; }
    QString windowTitle() const { return m_windowTitle; }
    QImage backgroundImage() const { return m_backgroundImage; }
    QVariantMap plistContent() const { return m_plistContent; }

signals:
    void itemsChanged();
    void filesChanged();
    void textsChanged();

private:
    void addItem(const QVariantMap& item);

    UninstallerBundle m_bundle;
    Digests m_digests;
    QList<UninstallerParametersEntry*> m_items;
    QVariantList m_files;
    QString m_welcomeText;
    QString m_welcomeTitle;
    QString m_endText;
    QString m_endTitle;
    QString m_windowTitle;
    QImage m_backgroundImage;
    QVariantMap m_plistContent;
};

// The first preferred language code of the user ("en" for the POSIX locale).
QString PreferredLanguageCode();
