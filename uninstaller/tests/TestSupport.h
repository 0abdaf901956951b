// Fixtures of the uninstaller's tests: a bundle of our own in a temporary folder, and an
// answerer for the alert panels and sheets the wizard shows.
#pragma once

#include "UninstallerParameters.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QVariantMap>

#include <functional>

class QMessageBox;

// An XML property list of map (strings, booleans, integers, lists and maps).
QByteArray PlistXml(const QVariantMap& map);

class TestBundle
{
public:
    TestBundle();

    QString path() const { return m_dir.path(); }
    UninstallerBundle bundle() const { return UninstallerBundle(m_dir.path()); }

    // Every file of the built bundle's resources.
    void copyShipped();
    void write(const QString& name, const QByteArray& contents, bool executable = false);
    void writeParams(const QVariantMap& params) { write("params.plist", PlistXml(params)); }
    // A script that notes its run in name.ran beside the resources and exits with exitCode.
    void writeScript(const QString& name, int exitCode);
    bool ran(const QString& name) const;
    void remove(const QString& name);
    QByteArray read(const QString& name) const;

    // Digests of params.plist and every script now in the bundle.
    UninstallerParameters::Digests digests() const;

private:
    QTemporaryDir m_dir;
};

// What a shown message box said.
struct ShownBox
{
    QString text;
    QString informativeText;
    QStringList buttons;
    Qt::WindowModality modality;
    QWidget* parent;
};

ShownBox Describe(QMessageBox* box);
// The message box on screen, or null.
QMessageBox* VisibleMessageBox();
// Clicks the button of box labelled text.
void Click(QMessageBox* box, const QString& text);

// Answers every message box that appears, in order, with the next of the given button texts
// (dismissing any beyond them), and keeps what each said.
class BoxAnswerer : public QObject
{
public:
    explicit BoxAnswerer(const QStringList& answers);

    QList<ShownBox> shown;
    // Called with each box before it is answered.
    std::function<void(QMessageBox*)> beforeAnswer;

private:
    void poll();

    QStringList m_answers;
    QTimer m_timer;
};

// The info lines logged while it lives, from any thread.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();

    QStringList lines() const;
};

// An item dictionary of the parameter list; a null script leaves "ItemScript" out.
QVariantMap Item(const QString& label, const QString& script, bool checked = true);
