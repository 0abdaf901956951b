// The wizard: Introduction, Components and Summary over the parameters, the rights request,
// the removal scripts on one background thread, and the end with Quit or Restart.
#pragma once

#include "UninstallerParametersEntry.h"

#include <Security/Authorization.h>

#include <QList>
#include <QObject>

#include <functional>
#include <memory>

class ComponentListModel;
class MainWindow;
class QThread;
class UninstallerParameters;

class MainWindowController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int selectedPanelIndex READ selectedPanelIndex WRITE setSelectedPanelIndex NOTIFY
                   selectedPanelIndexChanged)
    Q_PROPERTY(QList<UninstallerParametersEntry*> items READ items NOTIFY itemsChanged)
    Q_PROPERTY(bool disabled READ disabled CONSTANT)

public:
    enum Panel
    {
        Introduction = 0,
        Components = 1,
        Summary = 2
    };

    // Asking for rights: granted, cancelled by the user, refused or failed.
    enum PrivilegesResult
    {
        PrivilegesGranted = 0,
        PrivilegesCancelled = -2,
        PrivilegesFailed = -1
    };

    MainWindowController(MainWindow* window, UninstallerParameters* parameters, QObject* parent = nullptr);
    // Waits for the script that runs, if any; the scripts after it do not run.
    ~MainWindowController() override;

    // The start, once the window exists: false when the parameters did not load, after the
    // "Corrupted" alert and the request to quit.
    bool windowDidLoad();

    int selectedPanelIndex() const { return m_selectedPanelIndex; }
    void setSelectedPanelIndex(int index);
    QList<UninstallerParametersEntry*> items() const;
    bool disabled() const { return false; }
    AuthorizationRef authorizationRef() const { return m_authorizationRef; }
    MainWindow* mainWindow() const { return m_window; }

    int askForPrivileges();

public slots:
    void goNext();
    void goPrevious();

signals:
    void selectedPanelIndexChanged();
    void itemsChanged();
    // The application should quit (the end of the wizard, or parameters that did not load).
    void quitRequested();

private:
    struct Script
    {
        QString name;
        bool requiresPrivileges;
    };
    struct RunState;

    void processScripts();
    void finishWithStatus(int result);
    void showSheet(const QString& title, const QString& message, const QString& defaultButton,
                   const QString& otherButton, std::function<void(bool)> done);
    void followSelectedPanel();

    MainWindow* m_window;
    UninstallerParameters* m_parameters;
    ComponentListModel* m_componentModel;
    int m_selectedPanelIndex = Introduction;
    AuthorizationRef m_authorizationRef = nullptr;
    bool m_finished = false;
    std::shared_ptr<RunState> m_runState;
    std::unique_ptr<QThread> m_runner;
};
