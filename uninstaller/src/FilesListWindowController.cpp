/*
 * Shows the components and their files as a tree in a window of its own. showFiles emits
 * filesChanged, which is connected to refresh, so the tree is rebuilt from the parameters on each
 * showing. Nothing here watches the parameters while the window is open.
 */
#include "FilesListWindowController.h"

#include "Localization.h"
#include "UninstallerParameters.h"

#include <QHeaderView>
#include <QTreeWidget>
#include <QVBoxLayout>

FilesListWindowController::FilesListWindowController(UninstallerParameters* parameters, QObject* parent)
    : QObject(parent), m_parameters(parameters), m_filesWindow(new QWidget), m_outline(new QTreeWidget)
{
    m_filesWindow->setWindowTitle(Localized("Files"));
    m_outline->setHeaderHidden(true);
    m_outline->setColumnCount(1);
    auto* layout = new QVBoxLayout(m_filesWindow);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_outline);
    m_filesWindow->resize(460, 320);
    connect(this, &FilesListWindowController::filesChanged, this, &FilesListWindowController::refresh);
}

FilesListWindowController::~FilesListWindowController()
{
    // The window has no parent to delete it. The tree is its child through the layout and goes
    // with it.
    delete m_filesWindow;
}

QVariantList FilesListWindowController::files() const
{
    return m_parameters->files();
}

void FilesListWindowController::showFiles()
{
    m_filesWindow->show();
    m_filesWindow->raise();
    m_filesWindow->activateWindow();
    emit filesChanged();
}

void FilesListWindowController::refresh()
{
    // Deletes the items of the last showing, which would otherwise be listed again.
    m_outline->clear();
    for (const QVariant& component : files()) {
        const QVariantMap node = component.toMap();
        auto* item = new QTreeWidgetItem(m_outline, QStringList(node.value("label").toString()));
        for (const QVariant& file : node.value("files").toList())
            new QTreeWidgetItem(item, QStringList(file.toMap().value("label").toString()));
    }
    m_outline->expandAll();
}
