// The shipped uninstaller from start to end, with a picture of every panel and dialog under
// the build folder (uninstaller/tests/screenshots).
#include "AppDelegate.h"
#include "FilesListWindowController.h"
#include "MainWindow.h"
#include "MainWindowController.h"
#include "TestSupport.h"

#include <KovixPlatform/AuthorizationControl.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

namespace {

// Renders the widget itself with grab(), so windows lying over it do not show in the picture. The
// folder is made on each call because saving does not create it.
void save(QWidget* widget, const QString& name)
{
    QDir().mkpath(KOVIX_SCREENSHOT_DIR);
    const QString path = QString(KOVIX_SCREENSHOT_DIR) + '/' + name + ".png";
    EXPECT_TRUE(widget->grab().save(path)) << path.toStdString();
}

TEST(ScreenshotsTest, ShippedUninstallerRemovesTheProduct)
{
    TestBundle bundle;
    bundle.copyShipped();
    QTemporaryDir root;
    // Paths are relative to the temporary root. Empty files are enough, as the test only asks
    // afterwards whether they still exist.
    const QStringList installed = {
        "Applications/Kovix Quorvel.app/Contents/Info.plist",
        "Library/Extensions/KovixScsiType00.kext/Contents/Info.plist",
        "Library/Application Support/Kovix/KovixQuorvel/com.kovix.KovixQuorvel.plist",
        "Library/LaunchAgents/com.kovix.KovixQuorvelAgent.plist"};
    for (const QString& file : installed) {
        // Opening a file for writing creates the file but not its folders, so the folders come
        // first.
        QDir(root.path()).mkpath(QFileInfo(file).path());
        QFile(root.filePath(file)).open(QIODevice::WriteOnly);
    }
    qputenv("KOVIX_ROOT", root.path().toUtf8());
    // The script ignores its arguments and exits with 0, so a command handed to it has no effect
    // and counts as a success.
    bundle.write("record.sh", "#!/bin/sh\nexit 0\n", true);
    qputenv("KOVIX_COMMAND_WRAPPER", (bundle.path() + "/record.sh").toUtf8());
    KovixPlatform::SetAuthorizationAnswer(KovixPlatform::AuthorizationAnswer::Granted);

    QApplication::setApplicationDisplayName("Kovix Quorvel Uninstaller");
    // The delegate is given the address of parameters, so parameters is declared first and
    // destroyed last.
    UninstallerParameters parameters(bundle.bundle(), UninstallerParameters::builtInDigests());
    AppDelegate delegate(&parameters);
    MainWindow* window = delegate.window();
    MainWindowController* wizard = delegate.windowController();
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(window->isVisible());
    save(window, "1-introduction");

    window->nextButton->click();
    QAbstractItemModel* list = window->componentList->model();
    {
        // The answerer has to exist before setData, which returns only once the warning is
        // answered; its timer fires while the box is open. The block ends its life before the
        // reboot sheet appears, which the test wants to find and click itself.
        BoxAnswerer warning({"OK"});
        warning.beforeAnswer = [](QMessageBox* box) { save(box, "2-settings-warning"); };
        ASSERT_TRUE(list->setData(list->index(2, 0), Qt::Checked, Qt::CheckStateRole));
        ASSERT_EQ(warning.shown.size(), 1);
    }
    // Answering OK lets the check mark through; the model reports the new state straight away.
    EXPECT_EQ(list->data(list->index(2, 0), Qt::CheckStateRole), Qt::Checked);
    save(window, "3-components");

    window->filesButton->click();
    ASSERT_TRUE(delegate.filesController()->filesWindow()->isVisible());
    QTreeWidget* outline = delegate.filesController()->outline();
    // One top-level row per component, with the paths of that component as its children.
    ASSERT_EQ(outline->topLevelItemCount(), 3);
    EXPECT_EQ(outline->topLevelItem(1)->text(0), "Kovix drive driver");
    ASSERT_EQ(outline->topLevelItem(1)->childCount(), 2);
    EXPECT_EQ(outline->topLevelItem(1)->child(1)->text(0), "/System/Library/Extensions/KovixScsiType00.kext");
    save(delegate.filesController()->filesWindow(), "4-files");
    delegate.filesController()->filesWindow()->close();

    // Created before the click, so that it is already connected when the wizard moves on.
    QSignalSpy panelChanges(wizard, &MainWindowController::selectedPanelIndexChanged);
    window->nextButton->click();
    // Unlike the settings warning, this sheet does not block: click() returns while it is still
    // open, so it can be looked up here.
    QMessageBox* sheet = VisibleMessageBox();
    ASSERT_NE(sheet, nullptr);
    save(sheet, "5-reboot-required");
    Click(sheet, "OK");
    // wait() counts only signals that arrive while it runs, so the panel change has to come
    // through the event loop after Click has returned.
    ASSERT_TRUE(panelChanges.wait(5000));
    save(window, "6-summary-running");

    // The button becoming enabled again marks the end of the removal; the loop gives it up to 30
    // seconds and keeps events flowing meanwhile.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->nextButton->isEnabled(); }, 30000));
    save(window, "7-summary-finished");
    EXPECT_EQ(window->nextButton->text(), "Restart");
    for (const QString& file : installed)
        EXPECT_FALSE(QFile::exists(root.filePath(file))) << file.toStdString();
    // Goes further than the loop above: the product's folder must be gone too, not just the file
    // in it.
    EXPECT_FALSE(QDir(root.filePath("Library/Application Support/Kovix")).exists());

    // As with the settings warning, the answerer comes first, since the panel is already closed
    // when the call returns.
    BoxAnswerer about({"OK"});
    about.beforeAnswer = [](QMessageBox* box) { save(box, "8-about"); };
    delegate.orderAboutPanel();
    ASSERT_EQ(about.shown.size(), 1);

    // The environment and the authorization answer belong to the whole process, so tests that run
    // later would inherit them.
    qunsetenv("KOVIX_ROOT");
    qunsetenv("KOVIX_COMMAND_WRAPPER");
    KovixPlatform::SetAuthorizationAnswer(KovixPlatform::AuthorizationAnswer::System);
}

} // namespace
