/*
 * Loads the uninstaller's texts and removable items from params.plist in the bundle, and compares
 * that file and the items' scripts with digests built into the program. loadParameters has to run
 * first: it fills the texts, the entries and the tree of files, and its result says whether the
 * needed texts are present and the digests match. After that, requiresPrivileges, needsReboot and
 * checkedItems answer from the current check marks, so their results change as entries are checked
 * or unchecked.
 */
#include "UninstallerParameters.h"

#include "BuiltInDigests.h"
#include "Localization.h"

#include <CommonCrypto/CommonDigest.h>
#include <PropertyListFormat.h>

#include <QFile>
#include <QLocale>

namespace {

// Shares the digest map with the scripts, which are keyed by their name without the sh extension.
const char* const listDigestKey = "params.plist";

// Null means that the key is missing or holds something other than a string; an empty string means
// that it is set. loadParameters and addItem rely on this difference.
QString stringValue(const QVariantMap& map, const char* key)
{
    const QVariant value = map.value(QLatin1String(key));
    if (value.typeId() != QMetaType::QString)
        return QString();
    // A key that holds a string is set, even when the reader gives an empty one as null.
    const QString text = value.toString();
    return text.isNull() ? QStringLiteral("") : text;
}

// Only a real boolean counts: a number 1 or the string "true" gives false.
bool boolValue(const QVariantMap& map, const char* key)
{
    const QVariant value = map.value(QLatin1String(key));
    return value.typeId() == QMetaType::Bool && value.toBool();
}

} // namespace

QString PreferredLanguageCode()
{
    const QString language = QLocale().uiLanguages().value(0);
    // Keeps the part before the first hyphen or underscore: "zh-Hans-CN" gives "zh" and "de_DE"
    // gives "de".
    const QString code = language.section(QLatin1Char('-'), 0, 0).section(QLatin1Char('_'), 0, 0);
    if (code.isEmpty() || code == QLatin1String("C") || code == QLatin1String("POSIX"))
        return QStringLiteral("en");
    return code;
}

UninstallerParameters::Digests UninstallerParameters::builtInDigests()
{
    return {
        {listDigestKey, KOVIX_DIGEST_PARAMS_PLIST},
        {"sample_script_app", KOVIX_DIGEST_SAMPLE_SCRIPT_APP},
        {"sample_script_kext", KOVIX_DIGEST_SAMPLE_SCRIPT_KEXT},
        {"sample_script_pref", KOVIX_DIGEST_SAMPLE_SCRIPT_PREF},
    };
}

UninstallerParameters* UninstallerParameters::parameters()
{
    // Created on the first call and kept until the process ends. Creating it reads nothing;
    // loadParameters does that.
    static UninstallerParameters* shared =
        new UninstallerParameters(UninstallerBundle::mainBundle(), builtInDigests());
    return shared;
}

UninstallerParameters::UninstallerParameters(const UninstallerBundle& bundle, const Digests& digests,
                                             QObject* parent)
    : QObject(parent), m_bundle(bundle), m_digests(digests)
{
}

// A list that is missing or cannot be read returns false before anything is changed. A failure of
// the final checks comes after the new contents are in place and the signals sent, so the caller
// must go by the result and not by the signals.
bool UninstallerParameters::loadParameters()
{
    const QString path = m_bundle.pathForResource("params", "plist");
    if (path.isEmpty())
        return false;
    QFile file(path);
    QVariantMap content;
    if (!file.open(QIODevice::ReadOnly) || !PropertyListFormat::read(file.readAll(), content))
        return false;
    m_plistContent = content;
    // Pointers handed out earlier by checkedItems are invalid from here on.
    qDeleteAll(m_items);
    m_items.clear();
    m_files.clear();

    // A file name built from the language, such as "deWelcome.rtf", while the other texts come
    // from the list.
    m_welcomeText = PreferredLanguageCode() + "Welcome.rtf";
    m_welcomeTitle = stringValue(content, "WelcomeTitle");
    m_endText = stringValue(content, "EndText");
    m_endTitle = stringValue(content, "EndTitle");
    m_windowTitle = stringValue(content, "WindowTitle");
    const QString imageName = stringValue(content, "BackgroundImage");
    if (!imageName.isNull())
        m_backgroundImage = m_bundle.imageNamed(imageName);
    emit textsChanged();

    for (const QVariant& item : content.value("Items").toList()) {
        if (item.typeId() == QMetaType::QVariantMap)
            addItem(item.toMap());
    }
    emit itemsChanged();
    emit filesChanged();

    // A needed text is set when its key holds a string, even an empty one.
    return !m_welcomeText.isNull() && !m_welcomeTitle.isNull() && !m_endText.isNull() &&
           !m_endTitle.isNull() && checkFiles();
}

void UninstallerParameters::addItem(const QVariantMap& item)
{
    auto* entry = new UninstallerParametersEntry(this);
    entry->setLabel(stringValue(item, "ItemLabel"));
    entry->setChecked(boolValue(item, "ItemFlagChecked"));
    entry->setRequired(boolValue(item, "ItemFlagRequired"));
    entry->setNeedsReboot(boolValue(item, "ItemFlagReboot"));
    entry->setDisplayWarning(boolValue(item, "ItemFlagWarning"));
    const QString warningText = stringValue(item, "ItemWarningText");
    const QString warningTitle = stringValue(item, "ItemWarningTitle");
    // Only a text that is present is translated, so a missing one stays null.
    entry->setWarningText(warningText.isNull() ? warningText : Localized(warningText));
    entry->setWarningTitle(warningTitle.isNull() ? warningTitle : Localized(warningTitle));
    entry->setScript(stringValue(item, "ItemScript"));
    entry->setRequiresPrivileges(boolValue(item, "ItemFlagPrivileges"));
    QStringList files;
    for (const QVariant& path : item.value("ItemFilesList").toList()) {
        if (path.typeId() == QMetaType::QString)
            files.append(path.toString());
    }
    entry->setFiles(files);
    // Required wins over ItemFlagChecked: an item with checked false and required true still
    // starts checked.
    entry->setNotRequired(!entry->required());
    if (entry->required())
        entry->setChecked(true);

    // An item needs both a label and a script. Leaving here keeps it out of m_items and m_files,
    // which therefore stay in the same order with one node for each entry.
    if (entry->label().isEmpty() || entry->script().isEmpty()) {
        delete entry;
        return;
    }
    m_items.append(entry);
    QVariantList fileNodes;
    for (const QString& path : files)
        fileNodes.append(QVariantMap{{"label", path}});
    m_files.append(QVariantMap{{"label", entry->label()}, {"files", fileNodes}});
}

// One mismatch fails the whole load, whether or not the item concerned is checked.
bool UninstallerParameters::checkFiles() const
{
    if (MD5FromFile(m_bundle.pathForResource("params", "plist")) != m_digests.value(listDigestKey))
        return false;
    for (const UninstallerParametersEntry* entry : m_items) {
        const QString script = entry->script();
        if (script.isEmpty())
            continue;
        const QString path = m_bundle.pathForResource(script, "sh");
        // The contains test makes a script without a built-in digest fail outright, instead of
        // being compared with the default that value returns for an unknown name.
        if (path.isEmpty() || !m_digests.contains(script) || MD5FromFile(path) != m_digests.value(script))
            return false;
    }
    return true;
}

QString UninstallerParameters::MD5FromFile(const QString& path)
{
    QFile file(path);
    QByteArray contents;
    if (file.open(QIODevice::ReadOnly))
        contents = file.readAll();
    // A file that cannot be opened leaves contents empty, so the result is then the digest of
    // empty input.
    unsigned char digest[CC_MD5_DIGEST_LENGTH];
    // No digest matches none.
    if (CC_MD5(contents.constData(), static_cast<CC_LONG>(contents.size()), digest) == nullptr)
        return QString();
    QString text;
    // Two lowercase digits per byte, with a leading zero: 0x0a becomes "0a", and 16 bytes make 32
    // characters. The comparison in checkFiles is case-sensitive, so the built-in digests must use
    // the same form.
    for (unsigned char byte : digest)
        text += QString::asprintf("%02x", byte);
    return text;
}

// An unchecked entry does not count, so rights are needed only when a chosen script asks for them.
bool UninstallerParameters::requiresPrivileges() const
{
    for (const UninstallerParametersEntry* entry : m_items) {
        if (entry->checked() && entry->requiresPrivileges())
            return true;
    }
    return false;
}

bool UninstallerParameters::needsReboot() const
{
    for (const UninstallerParametersEntry* entry : m_items) {
        if (entry->checked() && entry->needsReboot())
            return true;
    }
    return false;
}

// Keeps the order of the list. The entries still belong to this object, so the caller must not
// delete them.
QList<UninstallerParametersEntry*> UninstallerParameters::checkedItems() const
{
    QList<UninstallerParametersEntry*> checked;
    for (UninstallerParametersEntry* entry : m_items) {
        if (entry->checked())
            checked.append(entry);
    }
    return checked;
}
