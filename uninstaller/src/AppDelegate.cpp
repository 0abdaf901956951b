/*
 * Builds the window, the wizard controller and the files window over one shared parameters object,
 * and connects the window's buttons and menu actions to them. applicationDidFinishLaunching then
 * loads the wizard and shows the window when that succeeds.
 */
#include "AppDelegate.h"

#include "FilesListWindowController.h"
#include "MainWindow.h"
#include "MainWindowController.h"
#include "UninstallerParameters.h"

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

AppDelegate::AppDelegate(UninstallerParameters* parameters, QObject* parent)
    : QObject(parent), m_parameters(parameters), m_window(std::make_unique<MainWindow>()),
      m_controller(new MainWindowController(m_window.get(), parameters, this)),
      m_files(new FilesListWindowController(parameters, this))
{
    connect(m_window->filesButton, &QPushButton::clicked, m_files, &FilesListWindowController::showFiles);
    connect(m_window->aboutAction, &QAction::triggered, this, &AppDelegate::orderAboutPanel);
    // Queued, so that a quit asked for before the event loop runs, as when loading fails at
    // startup, still takes effect once it does.
    connect(m_window->quitAction, &QAction::triggered, qApp, &QApplication::quit, Qt::QueuedConnection);
    connect(m_controller, &MainWindowController::quitRequested, qApp, &QApplication::quit,
            Qt::QueuedConnection);
}

// Left to QObject's cleanup of children, the controller would be deleted after the member m_window
// is already gone.
AppDelegate::~AppDelegate()
{
    // The controller waits for its script thread while the window still exists.
    delete m_controller;
}

void AppDelegate::applicationDidFinishLaunching()
{
    if (m_controller->windowDidLoad())
        m_window->show();
}

void AppDelegate::orderAboutPanel()
{
    QMessageBox about(m_window.get());
    about.setWindowTitle(QApplication::applicationDisplayName());
    about.setText(QStringLiteral("<b>%1</b>").arg(QApplication::applicationDisplayName().toHtmlEscaped()));
    // No version and no credits.
    about.setInformativeText(QString());
    const QImage logo = m_parameters->bundle().imageNamed("KovixLogo.icns");
    if (!logo.isNull())
        about.setIconPixmap(QPixmap::fromImage(logo.scaledToWidth(64, Qt::SmoothTransformation)));
    about.exec();
}
