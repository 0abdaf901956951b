/*
 * Turns the XML list into heap-allocated descriptors, all or nothing. parse() checks the root and
 * the first product, then has parseVersion() build one descriptor per "version" element and
 * collects them in _versions. They belong to the parser until takeVersions() hands them out; the
 * next parse() or the destructor deletes those not taken.
 */
#include "VersionsXMLParser.h"

#include <QDomCDATASection>
#include <QDomElement>
#include <QIODevice>

#include <memory>

namespace Kovix {
namespace AutoUpdateNamespace {

namespace {

// The text of the first child element of that name; false when it is missing or empty.
bool requiredText(const QDomElement& parent, const QString& name, QString& text)
{
    const QDomElement child = parent.firstChildElement(name);
    if (child.isNull())
        return false;
    text = child.text();
    return !text.isEmpty();
}

} // namespace

VersionDescriptor::~VersionDescriptor()
{
    qDeleteAll(langs);
}

VersionsXMLParser::~VersionsXMLParser()
{
    clear();
}

void VersionsXMLParser::clear()
{
    qDeleteAll(_versions);
    _versions.clear();
}

QVector<VersionDescriptor*> VersionsXMLParser::takeVersions()
{
    // Swapping leaves _versions empty, so a later clear() cannot delete what the caller now owns.
    QVector<VersionDescriptor*> versions;
    versions.swap(_versions);
    return versions;
}

bool VersionsXMLParser::parse(QIODevice* device)
{
    clear();
    // The true turns on namespace processing; without it localName() below would be empty and the
    // root would never match.
    if (!_document.setContent(device, true))
        return false;
    const QDomElement root = _document.documentElement();
    if (root.localName() != QLatin1String("versions"))
        return false;
    // A root without the attribute is accepted; one that says "1.1" is refused.
    if (root.hasAttribute(QStringLiteral("version")) &&
        root.attribute(QStringLiteral("version")) != QLatin1String("1.0"))
        return false;
    const QDomElement product = root.firstChildElement(QStringLiteral("product"));
    if (product.isNull())
        return false;
    for (QDomElement element = product.firstChildElement(QStringLiteral("version")); !element.isNull();
         element = element.nextSiblingElement(QStringLiteral("version"))) {
        VersionDescriptor* descriptor = parseVersion(element);
        if (descriptor == nullptr) {
            // If the third entry is bad, the two already stored are deleted too.
            clear(); // one bad entry spoils the whole list
            return false;
        }
        _versions.append(descriptor);
    }
    // A product without any "version" element counts as a failure, not as an empty list.
    return !_versions.isEmpty();
}

VersionDescriptor* VersionsXMLParser::parseVersion(const QDomElement& element)
{
    // Held by a smart pointer so that every early return frees the descriptor along with the
    // languages already added to it.
    auto descriptor = std::make_unique<VersionDescriptor>();
    if (!requiredText(element, QStringLiteral("number"), descriptor->number) ||
        !requiredText(element, QStringLiteral("published"), descriptor->published) ||
        !requiredText(element, QStringLiteral("platform"), descriptor->platform))
        return nullptr;

    const QDomElement capsule = element.firstChildElement(QStringLiteral("capsule"));
    if (capsule.isNull() || !requiredText(capsule, QStringLiteral("server"), descriptor->capsuleServer) ||
        !requiredText(capsule, QStringLiteral("path"), descriptor->capsulePath))
        return nullptr;

    const QDomElement dependencies = element.firstChildElement(QStringLiteral("dependencies"));
    // The element itself is required, but it may hold no items.
    if (dependencies.isNull())
        return nullptr;
    for (QDomElement item = dependencies.firstChildElement(QStringLiteral("item")); !item.isNull();
         item = item.nextSiblingElement(QStringLiteral("item"))) {
        QString name;
        QString branch;
        if (!requiredText(item, QStringLiteral("name"), name) ||
            !requiredText(item, QStringLiteral("branch"), branch))
            return nullptr;
        // A repeated name overwrites the earlier branch, so the last one counts.
        descriptor->dependencies.insert(name, branch);
    }

    // No "lang" element is required: a version without one is accepted with an empty langs.
    for (QDomElement lang = element.firstChildElement(QStringLiteral("lang")); !lang.isNull();
         lang = lang.nextSiblingElement(QStringLiteral("lang"))) {
        if (!lang.hasAttribute(QStringLiteral("name")))
            return nullptr;
        auto info = std::make_unique<VersionInfo>();
        if (!requiredText(lang, QStringLiteral("titre"), info->title) ||
            !requiredText(lang, QStringLiteral("description"), info->description))
            return nullptr;
        const QDomElement changelog = lang.firstChildElement(QStringLiteral("changelog"));
        if (changelog.isNull())
            return nullptr;
        // The first child node must be a CDATA section; for ordinary text the conversion gives a
        // null node and the version is refused.
        const QDomCDATASection cdata = changelog.firstChild().toCDATASection();
        if (cdata.isNull() || cdata.data().isEmpty())
            return nullptr;
        info->changelog = cdata.data();
        const QString key = lang.attribute(QStringLiteral("name"));
        // For a repeated language the last entry wins. insert() would only overwrite the pointer,
        // so the earlier object is deleted first; for a new key take() returns null and delete
        // does nothing.
        delete descriptor->langs.take(key);
        descriptor->langs.insert(key, info.release());
    }
    return descriptor.release();
}

} // namespace AutoUpdateNamespace
} // namespace Kovix
