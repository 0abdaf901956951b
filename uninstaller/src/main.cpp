/*
 * Builds the application and its delegate, and posts the delegate's start with a zero timer, so
 * that it runs only once the event loop has begun.
 */
#include "AppDelegate.h"
#include "UninstallerParameters.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("QuorvelUninstaller");
    QApplication::setApplicationDisplayName("Kovix Quorvel Uninstaller");
    QApplication::setQuitOnLastWindowClosed(true);

    AppDelegate delegate(UninstallerParameters::parameters());
    QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
    return app.exec();
}
