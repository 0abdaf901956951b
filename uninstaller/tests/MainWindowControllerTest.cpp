/*
 * Drives the uninstaller's wizard through its window over a temporary bundle, and checks panels,
 * message boxes, script results, rights and the restart. The fixture builds parameters, window and
 * controller in that order and takes them down in reverse. Scripts and list must be in the bundle
 * before the start, because the expected digests are taken from it there. The scripts run on a
 * thread of their own while the test spins the event loop until the next button is enabled again.
 * Authorization answers and environment variables hold for the whole process, so they must not
 * outlast the test that sets them.
 */
#include "MainWindowController.h"
#include "AppDelegate.h"
#include "FilesListWindowController.h"
#include "ImageView.h"
#include "MainWindow.h"
#include "TestSupport.h"

#include <KovixPlatform/AuthorizationControl.h>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTextEdit>
#include <QTreeWidget>

#include <memory>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using KovixPlatform::AuthorizationAnswer;

// Upper bound for one run, not an expected duration. The runs here go through at most two scripts,
// whose pauses of 2 s add up to 4 s, so slow machines have ample room.
constexpr int runTimeoutMs = 30000;

// The smallest list the tests start from: three texts and the items. A test that needs another
// key, such as the background image, inserts it into the result before writing the list.
QVariantMap params(const QVariantList& items)
{
    return {{"WelcomeTitle", "Welcome"}, {"EndText", "Done"}, {"EndTitle", "End"}, {"Items", items}};
}

// Same as a plain item but for the privileges flag, which makes the wizard obtain rights before
// the run and changes how a failing script's result is reported.
QVariantMap privilegedItem(const QString& label, const QString& script)
{
    QVariantMap item = Item(label, script);
    item.insert("ItemFlagPrivileges", true);
    return item;
}

class WizardTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // The controller goes first, as it was given plain pointers to the window and the
        // parameters; it also ends a run that is still going on.
        controller.reset();
        window.reset();
        parameters.reset();
        // The answer is global, so one left at granted or refused would decide the next test's
        // authorization.
        KovixPlatform::SetAuthorizationAnswer(AuthorizationAnswer::System);
        // Counted after the controller is gone: rights still alive at this point were never given
        // back.
        EXPECT_EQ(KovixPlatform::LiveAuthorizationCount(), 0);
    }

    // The wizard over the bundle, started; the digests are those of the bundle unless given.
    void start(const UninstallerParameters::Digests* digests = nullptr)
    {
        // The bundle's digests are computed at this moment, so a file changed before the start
        // still matches, while one changed later does not.
        parameters =
            std::make_unique<UninstallerParameters>(bundle.bundle(), digests ? *digests : bundle.digests());
        window = std::make_unique<MainWindow>();
        controller = std::make_unique<MainWindowController>(window.get(), parameters.get());
        window->show();
        ASSERT_TRUE(controller->windowDidLoad());
    }

    void toComponents()
    {
        // Expects the wizard on the introduction: it takes a single step and does not search for
        // the panel.
        controller->goNext();
        ASSERT_EQ(controller->selectedPanelIndex(), MainWindowController::Components);
    }

    // From the introduction to the end of the scripts; false when they did not end in time.
    bool runToEnd()
    {
        toComponents();
        controller->goNext();
        // The button is disabled while the scripts run, so its return marks the end. Waiting this
        // way keeps processing events, which the end needs, since it arrives through the main
        // thread's queue.
        return QTest::qWaitFor([this] { return window->nextButton->isEnabled(); }, runTimeoutMs);
    }

    TestBundle bundle;
    std::unique_ptr<UninstallerParameters> parameters;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowController> controller;
};

// Uses the shipped list and texts, so a change to the shipped parameters, such as a fourth
// component, has to be followed here.
TEST_F(WizardTest, StartAndPanelChanges)
{
    bundle.copyShipped();
    start();
    EXPECT_FALSE(window->prevButton->isEnabled());
    EXPECT_EQ(window->prevButton->text(), "Go Back");
    EXPECT_EQ(window->nextButton->text(), "Continue");
    const char* const cells[] = {"Introduction", "Components", "Summary"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(window->stepCell(i)->text(), cells[i]);
        // A step cell is enabled once its panel has been visited. At the start that is the
        // introduction alone, which is also the checked one.
        EXPECT_EQ(window->stepCell(i)->isEnabled(), i == 0);
        EXPECT_EQ(window->stepCell(i)->isChecked(), i == 0);
    }
    EXPECT_EQ(window->title->text(), "Welcome to the Kovix Quorvel Uninstaller");
    EXPECT_EQ(window->windowTitle(), "Welcome to the Kovix Quorvel Uninstaller");
    EXPECT_TRUE(window->welcomeText->toPlainText().contains("This program removes Kovix Quorvel"));
    EXPECT_EQ(window->endText->text(), "Processing uninstallation...");
    EXPECT_EQ(window->backgroundImage->alphaValue(), 0.4);
    EXPECT_FALSE(window->backgroundImage->image().isNull());
    EXPECT_EQ(window->componentList->model()->rowCount(), 3);

    // Set up before the step, so that a change announced twice would be counted as 2.
    QSignalSpy panelChanges(controller.get(), &MainWindowController::selectedPanelIndexChanged);
    controller->goNext();
    EXPECT_EQ(panelChanges.count(), 1);
    EXPECT_EQ(window->panels->currentIndex(), 1);
    EXPECT_EQ(window->title->text(), "The following components will be removed:");
    EXPECT_TRUE(window->prevButton->isEnabled());
    EXPECT_TRUE(window->stepCell(1)->isEnabled());
    EXPECT_TRUE(window->stepCell(1)->isChecked());
    // The required component's check box cannot change.
    QAbstractItemModel* list = window->componentList->model();
    EXPECT_FALSE(list->flags(list->index(0, 0)) & Qt::ItemIsUserCheckable);
    EXPECT_FALSE(list->setData(list->index(0, 0), Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_TRUE(parameters->items()[0]->checked());
    EXPECT_TRUE(list->flags(list->index(1, 0)) & Qt::ItemIsUserCheckable);

    controller->goPrevious();
    EXPECT_EQ(controller->selectedPanelIndex(), 0);
    EXPECT_FALSE(window->prevButton->isEnabled());
    EXPECT_EQ(window->title->text(), "Welcome to the Kovix Quorvel Uninstaller");
    // The visited step cell takes the wizard back there.
    window->stepCell(1)->click();
    EXPECT_EQ(controller->selectedPanelIndex(), 1);
}

// The background image lies beside the panels: no text or control of any panel, nor the title,
// the step cells or the buttons, crosses the part of it that is drawn.
TEST_F(WizardTest, BackgroundImageLiesClearOfEveryPanel)
{
    bundle.copyShipped();
    bundle.writeScript("a", 0);
    QVariantMap list = params({Item("A", "a")});
    list.insert("BackgroundImage", "Background");
    bundle.writeParams(list);
    start();
    // Measures the panel now shown. Everything is brought into window coordinates first, because
    // the image and the controls have different parents. The name only labels a failure.
    auto clearOfImage = [this](const char* panel) {
        // Lets pending layout and resize events take effect, as the positions would otherwise be
        // those of the previous panel.
        QCoreApplication::processEvents();
        // The rectangle actually painted, not the whole image widget, which a control may overlap
        // where nothing is drawn.
        const QRectF drawn = window->backgroundImage->drawnRect();
        ASSERT_FALSE(drawn.isEmpty()) << panel;
        const QRect image(window->backgroundImage->mapTo(window.get(), drawn.topLeft().toPoint()),
                          drawn.size().toSize());
        QList<QWidget*> controls = {window->title,       window->prevButton,    window->nextButton,
                                    window->welcomeText, window->componentList, window->filesButton,
                                    window->endText,     window->progressBar};
        for (int i = 0; i < 3; ++i)
            controls << window->stepCell(i);
        int shown = 0;
        for (QWidget* control : controls) {
            // Controls of the other panels are hidden and have no meaningful place in the window
            // now.
            if (!control->isVisibleTo(window.get()))
                continue;
            ++shown;
            const QRect area(control->mapTo(window.get(), QPoint(0, 0)), control->size());
            EXPECT_FALSE(area.intersects(image)) << panel << ": " << control->metaObject()->className();
        }
        // Guards against a check that passes because nothing was compared: title, two buttons and
        // three step cells make 6, and each panel adds at least one control of its own, which
        // gives 7.
        EXPECT_GE(shown, 7) << panel;
    };
    clearOfImage("introduction");
    toComponents();
    clearOfImage("components");
    controller->goNext();
    // Called without waiting, so the run is still going on and the progress bar is among the
    // controls.
    clearOfImage("summary while the scripts run");
    ASSERT_TRUE(QTest::qWaitFor([this] { return window->nextButton->isEnabled(); }, runTimeoutMs));
    clearOfImage("summary at the end");
}

TEST_F(WizardTest, CorruptedListAlertsAndQuits)
{
    bundle.copyShipped();
    QByteArray list = bundle.read("params.plist");
    // Changes the case of a single letter: the list keeps its length and form, and only its digest
    // gives the change away.
    list.replace("Kovix drive driver", "Kovix drive driveR");
    bundle.write("params.plist", list);
    // The bundle's own digests would be computed from the altered list and match it, so the
    // built-in ones are needed. The wizard is put together by hand because start() insists on a
    // successful load.
    const UninstallerParameters::Digests builtIn = UninstallerParameters::builtInDigests();
    parameters = std::make_unique<UninstallerParameters>(bundle.bundle(), builtIn);
    window = std::make_unique<MainWindow>();
    controller = std::make_unique<MainWindowController>(window.get(), parameters.get());
    QSignalSpy quit(controller.get(), &MainWindowController::quitRequested);
    // Has to exist before the load, which shows an application-modal box and does not return until
    // it is answered.
    BoxAnswerer answerer({"Quit"});

    EXPECT_FALSE(controller->windowDidLoad());
    ASSERT_EQ(answerer.shown.size(), 1);
    EXPECT_EQ(answerer.shown[0].text, "Corrupted");
    EXPECT_EQ(answerer.shown[0].informativeText, "Missing or malformated plist file.");
    EXPECT_EQ(answerer.shown[0].buttons, QStringList{"Quit"});
    EXPECT_EQ(answerer.shown[0].modality, Qt::ApplicationModal);
    EXPECT_EQ(quit.count(), 1);
}

// An empty run takes the same route as a full one: it passes through the summary, ends through the
// event queue and reports success, though the only script is never started.
TEST_F(WizardTest, NoCheckedItemFinishesAtOnceWithSuccess)
{
    bundle.writeScript("a", 0);
    bundle.writeParams(params({Item("A", "a", false)}));
    start();
    toComponents();
    controller->goNext();
    // Watched from here on, so that the next step, taken while the run has not yet reported its
    // end, can be shown not to quit.
    QSignalSpy quit(controller.get(), &MainWindowController::quitRequested);
    // The end comes through the main thread's queue: not before the run has ended.
    controller->goNext();
    EXPECT_EQ(quit.count(), 0);
    ASSERT_TRUE(QTest::qWaitFor([this] { return window->nextButton->isEnabled(); }, runTimeoutMs));
    EXPECT_FALSE(bundle.ran("a"));
    // The maximum is the number of checked items, here 0. Qt draws a bar with the range 0 to 0 as
    // a busy indicator, so it matters that the bar is hidden.
    EXPECT_EQ(window->progressBar->maximum(), 0);
    EXPECT_FALSE(window->progressBar->isVisible());
    EXPECT_EQ(window->title->text(), "Uninstall Complete");
    EXPECT_EQ(window->endText->text(), "The software has been successfully uninstalled.");
    EXPECT_EQ(window->nextButton->text(), "Quit");
    EXPECT_FALSE(window->prevButton->isEnabled());
    EXPECT_FALSE(window->stepCell(0)->isEnabled());
    EXPECT_FALSE(window->stepCell(1)->isEnabled());
    EXPECT_TRUE(window->stepCell(2)->isChecked());

    window->nextButton->click();
    EXPECT_EQ(quit.count(), 1);
    // Nothing goes back from the summary.
    controller->goPrevious();
    EXPECT_EQ(controller->selectedPanelIndex(), 2);
}

// Three scripts are checked and the second exits with 3. The run reports that code and leaves out
// the third script, yet still ends in the ordinary final state with a Quit button.
TEST_F(WizardTest, FailingScriptStopsTheRunAfterIt)
{
    bundle.writeScript("a", 0);
    bundle.writeScript("b", 3);
    bundle.writeScript("c", 0);
    bundle.writeParams(params({Item("A", "a"), Item("B", "b"), Item("C", "c")}));
    start();
    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    toComponents();
    controller->goNext();
    EXPECT_EQ(window->title->text(), "Uninstall in progress..");
    EXPECT_EQ(window->endText->text(), "Processing uninstallation...");
    // One step for each checked item, including the one that will not be reached.
    EXPECT_EQ(window->progressBar->maximum(), 3);
    ASSERT_TRUE(QTest::qWaitFor([this] { return window->nextButton->isEnabled(); }, runTimeoutMs));
    // A pause of 2 s after each script that ran.
    EXPECT_GE(clock.elapsed(), 4000);
    EXPECT_TRUE(bundle.ran("a"));
    EXPECT_TRUE(bundle.ran("b"));
    EXPECT_FALSE(bundle.ran("c"));
    // Two scripts ran but only the first advanced the bar, as a failing script is not counted.
    EXPECT_EQ(window->progressBar->value(), 1);
    EXPECT_EQ(window->endText->text(), "Error 3");
    EXPECT_EQ(window->title->text(), "Uninstall Complete");
    EXPECT_EQ(window->nextButton->text(), "Quit");
    // Two lines for one failure: the first names the script, the second gives the result of the
    // whole run.
    EXPECT_EQ(log.lines(), (QStringList{"script b error is 3", "res is 3"}));
}

// The same failure reads differently by the way the script was started. A wait status keeps the
// exit code in its second byte, so 1 becomes 1 * 256 = 256. A status of -60031 cut to 16 bits is
// 65536 - 60031 = 5505.
TEST_F(WizardTest, ResultOfAFailingScript)
{
    const struct
    {
        bool privileged;
        bool executable;
        const char* endText;
    } cases[] = {
        // Exit code 1: the raw wait status with the rights, the exit code without.
        {true, true, "Error 256"},
        {false, true, "Error 1"},
        // Not startable: the low 16 bits of the failed call's status (-60031), or -1 as a task.
        {true, false, "Error 5505"},
        {false, false, "Error -1"},
    };
    for (const auto& c : cases) {
        // A bundle for each case, so that the trace of a script that ran cannot be mistaken for
        // that of the next case.
        TestBundle own;
        own.writeScript("fails", 1);
        if (!c.executable)
            QFile::setPermissions(own.path() + "/fails.sh", QFile::ReadOwner | QFile::WriteOwner);
        own.writeParams(params({c.privileged ? privilegedItem("Fails", "fails") : Item("Fails", "fails")}));
        // Set for the unprivileged cases as well, where it has no bearing on the expected result.
        KovixPlatform::SetAuthorizationAnswer(AuthorizationAnswer::Granted);
        parameters = std::make_unique<UninstallerParameters>(own.bundle(), own.digests());
        window = std::make_unique<MainWindow>();
        controller = std::make_unique<MainWindowController>(window.get(), parameters.get());
        ASSERT_TRUE(controller->windowDidLoad());
        ASSERT_TRUE(runToEnd());
        EXPECT_EQ(own.ran("fails"), c.executable) << c.endText;
        EXPECT_EQ(window->endText->text(), c.endText);
        // The finish gave the rights back.
        EXPECT_EQ(controller->authorizationRef(), nullptr);
        EXPECT_EQ(KovixPlatform::LiveAuthorizationCount(), 0);
    }
}

// A missing script is no error, unlike one that is present but cannot be started: the run goes on,
// the bar advances and success is reported.
TEST_F(WizardTest, ScriptMissingFromTheBundleCountsAsDoneAfterItsPause)
{
    bundle.writeScript("gone", 0);
    bundle.writeScript("b", 0);
    bundle.writeParams(params({privilegedItem("Gone", "gone"), Item("B", "b")}));
    KovixPlatform::SetAuthorizationAnswer(AuthorizationAnswer::Granted);
    start();
    // Removed only after the start, so that the load still finds a bundle that agrees with its
    // list and digests.
    bundle.remove("gone.sh");
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(runToEnd());
    // Two pauses of 2 s: the missing script is followed by one just like the script that ran.
    EXPECT_GE(clock.elapsed(), 4000);
    EXPECT_TRUE(bundle.ran("b"));
    EXPECT_EQ(window->progressBar->value(), 2);
    EXPECT_EQ(window->endText->text(), "The software has been successfully uninstalled.");
}

// The script's cat returns only at the end of its input, and 2000000 bytes are far more than the
// 65536 a Linux pipe holds by default. If the input stayed open or the output went unread, the
// wait would time out.
TEST_F(WizardTest, PrivilegedScriptThatReadsInputAndWritesMuchEnds)
{
    // Its input ends at once, as an unprivileged script's does; its output is more than the
    // pipe holds, so it ends only when that is read.
    bundle.write("talks.sh", "#!/bin/sh\ncat\nhead -c 2000000 /dev/zero\nexit 0\n", true);
    bundle.writeParams(params({privilegedItem("Talks", "talks")}));
    KovixPlatform::SetAuthorizationAnswer(AuthorizationAnswer::Granted);
    start();
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(window->endText->text(), "The software has been successfully uninstalled.");
}

TEST_F(WizardTest, ClosingDuringTheRunSkipsTheRemainingScripts)
{
    bundle.writeScript("a", 0);
    bundle.writeScript("b", 0);
    bundle.writeParams(params({Item("A", "a"), Item("B", "b")}));
    start();
    toComponents();
    controller->goNext();
    // Waits for the first script's trace rather than for the button, which comes back only after
    // the whole run.
    ASSERT_TRUE(QTest::qWaitFor([this] { return bundle.ran("a"); }, runTimeoutMs));
    // The thread is in its pause after the first script: going away ends it there.
    controller.reset();
    EXPECT_FALSE(bundle.ran("b"));
}

// Cancelling was the user's own choice and is passed over in silence, while a refusal is explained
// in a sheet. Both leave the wizard on the components, ready for another attempt.
TEST_F(WizardTest, RightsCancelledOrRefusedStayOnTheComponents)
{
    bundle.writeScript("a", 0);
    bundle.writeParams(params({privilegedItem("A", "a")}));
    start();
    toComponents();

    KovixPlatform::SetAuthorizationAnswer(AuthorizationAnswer::Cancelled);
    controller->goNext();
    EXPECT_EQ(controller->selectedPanelIndex(), 1);
    EXPECT_EQ(VisibleMessageBox(), nullptr);
    EXPECT_TRUE(window->nextButton->isEnabled());
    EXPECT_TRUE(window->prevButton->isEnabled());
    EXPECT_TRUE(window->stepCell(1)->isChecked());

    KovixPlatform::SetAuthorizationAnswer(AuthorizationAnswer::Refused);
    controller->goNext();
    EXPECT_EQ(controller->selectedPanelIndex(), 1);
    // The sheet is window-modal and goNext() has already returned, so the box is looked up and
    // clicked here instead of being answered from within a blocking call.
    QMessageBox* sheet = VisibleMessageBox();
    ASSERT_NE(sheet, nullptr);
    const ShownBox shown = Describe(sheet);
    EXPECT_EQ(shown.text, "Authentication Error");
    EXPECT_EQ(shown.informativeText, "The Uninstaller requires admin privileges.");
    EXPECT_EQ(shown.buttons, QStringList{"OK"});
    EXPECT_EQ(shown.modality, Qt::WindowModal);
    EXPECT_EQ(shown.parent, window.get());
    Click(sheet, "OK");
    EXPECT_EQ(controller->selectedPanelIndex(), 1);
    EXPECT_FALSE(bundle.ran("a"));
    EXPECT_EQ(controller->authorizationRef(), nullptr);
}

// Covers both restart steps: the confirmation before the run, which can be cancelled and asked
// again, and the command issued from the last panel. A recording script takes the place of the
// real command.
TEST_F(WizardTest, RestartConfirmedAndRequested)
{
    const QString record = bundle.path() + "/command.txt";
    // Writes one argument per line into a side file and then renames it. The test polls for the
    // final name, so it can never read a half-written record.
    bundle.write("record.sh",
                 "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.toUtf8() +
                     ".part'\nmv '" + record.toUtf8() + ".part' '" + record.toUtf8() + "'\n",
                 true);
    // With this set, the command goes to the recording script as its arguments, and the machine
    // running the test is not restarted.
    qputenv("KOVIX_COMMAND_WRAPPER", (bundle.path() + "/record.sh").toUtf8());
    bundle.writeScript("kext", 0);
    QVariantMap reboot = Item("Driver", "kext");
    reboot.insert("ItemFlagReboot", true);
    bundle.writeParams(params({reboot}));
    start();
    toComponents();
    // Created on the components panel, so the step that led there is not counted and the expected
    // total is 1.
    QSignalSpy panelChanges(controller.get(), &MainWindowController::selectedPanelIndexChanged);

    controller->goNext();
    QMessageBox* sheet = VisibleMessageBox();
    ASSERT_NE(sheet, nullptr);
    const ShownBox shown = Describe(sheet);
    EXPECT_EQ(shown.text, "Reboot Required");
    EXPECT_EQ(shown.informativeText, "Please confirm.");
    EXPECT_EQ(shown.buttons, (QStringList{"OK", "Cancel"}));
    EXPECT_EQ(shown.modality, Qt::WindowModal);
    Click(sheet, "Cancel");
    EXPECT_EQ(controller->selectedPanelIndex(), 1);

    controller->goNext();
    sheet = VisibleMessageBox();
    ASSERT_NE(sheet, nullptr);
    QElapsedTimer clock;
    clock.start();
    Click(sheet, "OK");
    // The click itself does not change the panel; the change follows from the event loop, which is
    // why the next line can still wait for its signal.
    EXPECT_EQ(controller->selectedPanelIndex(), 1);
    ASSERT_TRUE(panelChanges.wait(5000));
    // Shows that the change is held back for a moment after the confirmation and does not come on
    // the next turn of the event loop.
    EXPECT_GE(clock.elapsed(), 90);
    EXPECT_EQ(panelChanges.count(), 1);
    EXPECT_EQ(controller->selectedPanelIndex(), 2);

    ASSERT_TRUE(QTest::qWaitFor([this] { return window->nextButton->isEnabled(); }, runTimeoutMs));
    EXPECT_EQ(window->nextButton->text(), "Restart");
    QSignalSpy quit(controller.get(), &MainWindowController::quitRequested);
    window->nextButton->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(record); }, 10000));
    // Five arguments would give five lines: here there are three, so the whole phrase after -e was
    // passed as one argument and not split at its spaces.
    EXPECT_EQ(bundle.read("command.txt"), "/usr/bin/osascript\n-e\ntell application \"Finder\" to restart\n");
    // Asking for the restart does not make the wizard quit by itself.
    EXPECT_EQ(quit.count(), 0);
    qunsetenv("KOVIX_COMMAND_WRAPPER");
}

// Keeps a file from being removed while it lives: an ordinary user cannot write into its
// folder once that is read-only; root can, so for root the file itself is made immutable.
class Unremovable
{
public:
    // The file must exist already: root has to open it to set the flag, and an ordinary user could
    // no longer create it once the folder is read-only.
    explicit Unremovable(const QString& file)
        : m_file(QFile::encodeName(file)), m_folder(QFile::encodeName(QFileInfo(file).absolutePath()))
    {
        if (geteuid() != 0) {
            m_held = chmod(m_folder.constData(), 0555) == 0;
            return;
        }
        m_held = setImmutable(true);
    }
    // Undone only if it took effect. Without this the temporary folder around the file could not
    // be deleted.
    ~Unremovable()
    {
        if (!m_held)
            return;
        if (geteuid() != 0)
            chmod(m_folder.constData(), 0755);
        else
            setImmutable(false);
    }
    // False where the protection could not be set, for example on a file system without the
    // immutable flag; the test is then skipped.
    bool held() const { return m_held; }

private:
    bool setImmutable(bool on)
    {
        // Reading access is enough, as the flags belong to the inode and are changed through
        // ioctl, not by writing to the file.
        const int fd = open(m_file.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        // Only the one bit is changed, so the file's other flags survive. If they could not be
        // read, the next line writes nothing back.
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        close(fd);
        return done;
    }

    QByteArray m_file;
    QByteArray m_folder;
    bool m_held = false;
};

// One case: a script, how it is started, the file that must resist removal and the text the wizard
// then shows. The name is also the item's label and the test's suffix, so it must be unique and
// made of letters and digits.
struct ShippedRemoval
{
    const char* name;
    const char* script;
    bool privileged;  // as the shipped list has it
    const char* file; // installed under the root, kept from being removed
    const char* endText;
};

// Found by GoogleTest through the argument's namespace; without it a failure would print the
// structure as raw bytes.
void PrintTo(const ShippedRemoval& removal, std::ostream* os)
{
    *os << removal.name;
}

// Adds the parameter to the existing fixture. TestWithParam would bring in a second Test base
// class, so the bare interface is used.
class ShippedScriptTest : public WizardTest, public ::testing::WithParamInterface<ShippedRemoval>
{
};

// A shipped script run by the wizard, with one of its removals failing: the wizard shows the
// error and the file stays.
TEST_P(ShippedScriptTest, RemovalThatFailsIsReported)
{
    const ShippedRemoval& c = GetParam();
    QTemporaryDir root;
    const QString file = root.filePath(c.file);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
    // The temporary QFile closes at the end of the statement and leaves an empty file, which is
    // all a removal needs.
    ASSERT_TRUE(QFile(file).open(QIODevice::WriteOnly));
    // Declared after the temporary folder and so destroyed before it, which makes the file
    // removable again in time for the folder's cleanup.
    Unremovable kept(file);
    if (!kept.held())
        GTEST_SKIP() << "this file system cannot keep " << c.file << " from being removed";
    // Points the scripts at the temporary folder in place of the real system, so it must be set
    // before the run starts them.
    qputenv("KOVIX_ROOT", QFile::encodeName(root.path()));

    bundle.copyShipped();
    // Replaces the shipped list with one that has this single item, so only the script under test
    // runs. It has to follow the copying, which brings a list of its own.
    bundle.writeParams(params({c.privileged ? privilegedItem(c.name, c.script) : Item(c.name, c.script)}));
    KovixPlatform::SetAuthorizationAnswer(AuthorizationAnswer::Granted);
    start();
    // Kept in a variable so that the environment is restored before an assertion can leave the
    // test.
    const bool ended = runToEnd();
    qunsetenv("KOVIX_ROOT");
    ASSERT_TRUE(ended);
    EXPECT_EQ(window->endText->text(), c.endText);
    EXPECT_TRUE(QFile::exists(file));
}

// The two driver rows run the same script against different folders, so a failure in either place
// has to be reported. The last argument names each test after its row, as in
// Shipped/ShippedScriptTest.RemovalThatFailsIsReported/Driver.
INSTANTIATE_TEST_SUITE_P(
    Shipped, ShippedScriptTest,
    ::testing::Values(
        // Privileged scripts give the raw wait status: exit code 1 times 256.
        ShippedRemoval{"Application", "sample_script_app", true,
                       "Applications/Kovix Quorvel.app/Contents/Info.plist", "Error 256"},
        ShippedRemoval{"Driver", "sample_script_kext", true,
                       "Library/Extensions/KovixScsiType00.kext/Contents/Info.plist", "Error 256"},
        ShippedRemoval{"OlderDriver", "sample_script_kext", true,
                       "System/Library/Extensions/KovixScsiType00.kext/Contents/Info.plist", "Error 256"},
        ShippedRemoval{"Settings", "sample_script_pref", false,
                       "Library/Application Support/Kovix/KovixQuorvel/com.kovix.KovixQuorvel.plist",
                       "Error 1"},
        ShippedRemoval{"LoginItem", "sample_script_pref", false,
                       "Library/LaunchAgents/com.kovix.KovixQuorvelAgent.plist", "Error 1"}),
    [](const ::testing::TestParamInfo<ShippedRemoval>& info) { return std::string(info.param.name); });

} // namespace
