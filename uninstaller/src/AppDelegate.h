// The application: its window, the wizard over the shared parameters, the files window and
// the about panel.
#pragma once

#include <QObject>

#include <memory>

class FilesListWindowController;
class MainWindow;
class MainWindowController;
class UninstallerParameters;

class AppDelegate : public QObject
{
    Q_OBJECT

public:
    explicit AppDelegate(UninstallerParameters* parameters, QObject* parent = nullptr);
    ~AppDelegate() override;

    MainWindow* window() const { return m_window.get(); }
    MainWindowController* windowController() const { return m_controller; }
    FilesListWindowController* filesController() const { return m_files; }

public slots:
    // Starts the wizard and shows the window, or quits when the parameters do not load.
    void applicationDidFinishLaunching();
    void orderAboutPanel();

private:
    UninstallerParameters* m_parameters;
    std::unique_ptr<MainWindow> m_window;
    MainWindowController* m_controller;
    FilesListWindowController* m_files;
};
