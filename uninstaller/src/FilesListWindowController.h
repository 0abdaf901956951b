// The files window: the files tree of the parameters, one node per component with its paths.
#pragma once

#include <QObject>
#include <QVariantList>

class QTreeWidget;
class QWidget;
class UninstallerParameters;

class FilesListWindowController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList files READ files NOTIFY filesChanged)

public:
    explicit FilesListWindowController(UninstallerParameters* parameters, QObject* parent = nullptr);
    ~FilesListWindowController() override;

    QWidget* filesWindow() const { return m_filesWindow; }
    QTreeWidget* outline() const { return m_outline; }
    QVariantList files() const;

public slots:
    void showFiles();

signals:
    void filesChanged();

private:
    void refresh();

    UninstallerParameters* m_parameters;
    QWidget* m_filesWindow;
    QTreeWidget* m_outline;
};
