/*
 * Gives the tests a scratch resource folder, control over message boxes and a record of info log
 * lines. A test fills a TestBundle, takes its digests once the contents are final, and loads
 * parameters from it. Boxes are found among the application's top-level windows: BoxAnswerer polls
 * for them on a timer, describes each one and then clicks it. LogCapture swaps the process-wide
 * message handler and keeps its lines in shared variables under a mutex, so one capture may live
 * at a time.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>

#include <mutex>

namespace {

// Chooses the element by the type stored in the variant and calls itself for list items and map
// values. Types without a case of their own are written as strings.
void appendValue(QByteArray& xml, const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        xml += value.toBool() ? "<true/>" : "<false/>";
        break;
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        xml += "<integer>" + value.toByteArray() + "</integer>";
        break;
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        xml += "<array>";
        // toList() also converts a QStringList, which is why both list types share this branch.
        for (const QVariant& item : value.toList())
            appendValue(xml, item);
        xml += "</array>";
        break;
    case QMetaType::QVariantMap: {
        xml += "<dict>";
        // QVariantMap iterates in key order, so equal maps give identical bytes and therefore
        // equal digests.
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            // Escaping keeps a & or < in a key from breaking the XML; string values get the same
            // treatment.
            xml += "<key>" + it.key().toHtmlEscaped().toUtf8() + "</key>";
            appendValue(xml, it.value());
        }
        xml += "</dict>";
        break;
    }
    default:
        xml += "<string>" + value.toString().toHtmlEscaped().toUtf8() + "</string>";
        break;
    }
}

} // namespace

// The map becomes a variant of map type, so the top element is a dict. The result begins with
// "<?xml", by which the loading tests recognise a list written here.
QByteArray PlistXml(const QVariantMap& map)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    appendValue(xml, map);
    return xml + "</plist>\n";
}

TestBundle::TestBundle() = default;

void TestBundle::copyShipped()
{
    const QDir shipped(KOVIX_UNINSTALLER_RESOURCES);
    for (const QString& name : shipped.entryList(QDir::Files)) {
        const QString target = path() + '/' + name;
        // QFile::copy refuses to overwrite, so an older copy has to go first.
        QFile::remove(target);
        QFile::copy(shipped.filePath(name), target);
        // The source's permissions are kept, which leaves scripts executable. Owner write is added
        // because a copy of a read-only resource could not be changed by write() later.
        QFile::setPermissions(target, QFile::permissions(shipped.filePath(name)) | QFile::WriteOwner);
    }
}

void TestBundle::write(const QString& name, const QByteArray& contents, bool executable)
{
    QFile file(path() + '/' + name);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(contents);
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFile::ExeOwner | QFile::ExeUser);
}

// The quotes around the marker path let the script work in a folder whose name has spaces. ran()
// looks for the same path, and it tells whether the script ran, not how often.
void TestBundle::writeScript(const QString& name, int exitCode)
{
    const QByteArray marker = (path() + '/' + name + ".ran").toUtf8();
    write(name + ".sh",
          "#!/bin/sh\necho ran >> '" + marker + "'\nexit " + QByteArray::number(exitCode) + "\n", true);
}

bool TestBundle::ran(const QString& name) const
{
    return QFile::exists(path() + '/' + name + ".ran");
}

void TestBundle::remove(const QString& name)
{
    QFile::remove(path() + '/' + name);
}

// A missing file reads as empty, so callers can test the contents without asking for existence
// first.
QByteArray TestBundle::read(const QString& name) const
{
    QFile file(path() + '/' + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The list is keyed by its full file name, a script by its name without the ending:
// sample_script_app.sh gives "sample_script_app", the form used in ItemScript. The result is a
// snapshot, so take it again after any change to the bundle.
UninstallerParameters::Digests TestBundle::digests() const
{
    UninstallerParameters::Digests digests{
        {"params.plist", UninstallerParameters::MD5FromFile(path() + "/params.plist")}};
    for (const QFileInfo& script : QDir(path()).entryInfoList({"*.sh"}, QDir::Files))
        digests.insert(script.completeBaseName(), UninstallerParameters::MD5FromFile(script.filePath()));
    return digests;
}

// Copies the texts while the box is alive, so they can be checked after it has closed. The parent
// is only a borrowed pointer.
ShownBox Describe(QMessageBox* box)
{
    ShownBox shown{box->text(), box->informativeText(), {}, box->windowModality(), box->parentWidget()};
    for (QAbstractButton* button : box->buttons())
        shown.buttons.append(button->text());
    return shown;
}

// A message box with a parent is still a window of its own, so sheets are found here as well as
// free-standing panels.
QMessageBox* VisibleMessageBox()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box != nullptr && box->isVisible())
            return box;
    }
    return nullptr;
}

void Click(QMessageBox* box, const QString& text)
{
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == text) {
            button->click();
            // Leaves the loop at once, since the click may already have closed the box.
            return;
        }
    }
    ADD_FAILURE() << "no button " << text.toStdString();
}

// A timer is used because a modal box blocks the test's own code while its event loop still
// delivers timeouts.
BoxAnswerer::BoxAnswerer(const QStringList& answers) : m_answers(answers)
{
    connect(&m_timer, &QTimer::timeout, this, &BoxAnswerer::poll);
    m_timer.start(5);
}

void BoxAnswerer::poll()
{
    QMessageBox* box = VisibleMessageBox();
    if (box == nullptr)
        return;
    // Recorded before anything else happens, so the entry exists even if the answer below fails to
    // find its button.
    shown.append(Describe(box));
    if (beforeAnswer)
        beforeAnswer(box);
    // One more box than answers: the test sees it in shown; dismissing it keeps the run going.
    if (m_answers.isEmpty())
        box->done(QMessageBox::Cancel);
    else
        Click(box, m_answers.takeFirst());
}

namespace {

// Shared by all captures, since a message handler is a plain function without an object. The mutex
// is needed because Qt calls the handler on the thread that logs.
std::mutex logMutex;
QStringList logLines;
QtMessageHandler previousHandler = nullptr;

void captureInfo(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtInfoMsg) {
        std::lock_guard<std::mutex> lock(logMutex);
        logLines.append(message);
    }
    // Passed on after the lock is released, so a handler that logs in turn does not wait on a
    // mutex its own thread holds.
    previousHandler(type, context, message);
}

} // namespace

LogCapture::LogCapture()
{
    // An info line from another thread waits here until previousHandler is set. Captures must not
    // overlap: a second one would clear these lines and get captureInfo as its predecessor, which
    // would then call itself without end.
    std::lock_guard<std::mutex> lock(logMutex);
    logLines.clear();
    previousHandler = qInstallMessageHandler(captureInfo);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previousHandler);
}

QStringList LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(logMutex);
    return logLines;
}

QVariantMap Item(const QString& label, const QString& script, bool checked)
{
    QVariantMap item{{"ItemLabel", label}, {"ItemFlagChecked", checked}};
    // Tests for null and not for empty: Item("x", "") keeps an empty ItemScript, while Item("x",
    // QString()) has no such key. The loading rules try both.
    if (!script.isNull())
        item.insert("ItemScript", script);
    return item;
}
