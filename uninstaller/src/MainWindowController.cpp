/*
 * Drives the wizard from introduction through components to summary, where the scripts of the
 * checked entries run one after another on a thread. Buttons and step cells lead to
 * setSelectedPanelIndex, which asks for privileges when needed, changes the panel and starts
 * processScripts on reaching the summary. The thread touches no widget: it passes each change
 * through RunState to the main thread and waits for it. finishWithStatus ends the run and turns
 * the next button into Quit or Restart. windowDidLoad must succeed before the window is used.
 */
#include "MainWindowController.h"

#include "ComponentListModel.h"
#include "ImageView.h"
#include "Localization.h"
#include "MainWindow.h"
#include "RichText.h"
#include "ScriptRunner.h"
#include "UninstallerParameters.h"

#include <KovixPlatform/SystemCommand.h>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

const char* const welcomeTitleText = "Welcome to the Kovix Quorvel Uninstaller";
constexpr std::chrono::milliseconds pauseAfterScript(2000);
constexpr int rebootConfirmDelayMs = 100;

} // namespace

// Shared by the controller and its script thread. The thread hands every window change to the
// main thread and waits for it, unless the controller is going away.
struct MainWindowController::RunState
{
    // Guards abandoned and the done flags of pending changes; changed is notified after either is
    // set.
    std::mutex mutex;
    std::condition_variable changed;
    bool abandoned = false;

    // Runs change on the main thread, in controller's context, and waits for it; false when
    // the controller went away first.
    bool onMainThread(QObject* controller, std::function<void()> change)
    {
        // Shared with the queued call, which may still hold the flag after the waiting thread has
        // given up and returned.
        auto done = std::make_shared<bool>(false);
        // Must be called from another thread than the main one, which would otherwise wait for an
        // event that only it can process. Using controller as context drops the queued call if the
        // controller is destroyed first.
        QMetaObject::invokeMethod(
            controller,
            [this, done, change] {
                // Runs before the lock is taken, so the mutex is not held during window work.
                change();
                std::lock_guard<std::mutex> lock(mutex);
                *done = true;
                changed.notify_all();
            },
            Qt::QueuedConnection);
        std::unique_lock<std::mutex> lock(mutex);
        // Also wakes on abandoned, as the main thread may then be blocked in the destructor and
        // unable to run the change.
        changed.wait(lock, [&] { return *done || abandoned; });
        return *done;
    }

    // The pause after each script; false when the controller went away meanwhile.
    bool pause()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // wait_for returns the predicate's value: false after the full 2000 ms, so the result is
        // true and the run goes on; true as soon as the controller leaves, so the result is false.
        return !changed.wait_for(lock, pauseAfterScript, [this] { return abandoned; });
    }
};

MainWindowController::MainWindowController(MainWindow* window, UninstallerParameters* parameters,
                                           QObject* parent)
    : QObject(parent), m_window(window), m_parameters(parameters),
      m_componentModel(new ComponentListModel(this)), m_runState(std::make_shared<RunState>())
{
    // The window's bindings.
    m_window->componentList->setModel(m_componentModel);
    m_window->componentList->setDisabled(disabled());
    connect(this, &MainWindowController::itemsChanged, this, [this] { m_componentModel->setItems(items()); });
    connect(this, &MainWindowController::selectedPanelIndexChanged, this,
            &MainWindowController::followSelectedPanel);
    // Fires on user clicks only. The setChecked call in followSelectedPanel does not emit it, so
    // this cannot call itself again.
    connect(m_window->stepButtons, &QButtonGroup::idClicked, this, [this](int index) {
        setSelectedPanelIndex(index);
        // A refused change leaves the cells as they were.
        followSelectedPanel();
    });
    connect(m_window->prevButton, &QPushButton::clicked, this, &MainWindowController::goPrevious);
    connect(m_window->nextButton, &QPushButton::clicked, this, &MainWindowController::goNext);
}

// The order matters. Setting abandoned first releases a thread waiting in onMainThread or pause,
// which would otherwise never end while wait blocks the main thread. The authorization is freed
// last because the thread may still be using it. A script already running is waited for, not cut
// short.
MainWindowController::~MainWindowController()
{
    {
        std::lock_guard<std::mutex> lock(m_runState->mutex);
        m_runState->abandoned = true;
    }
    m_runState->changed.notify_all();
    if (m_runner)
        m_runner->wait();
    if (m_authorizationRef != nullptr)
        AuthorizationFree(m_authorizationRef, kAuthorizationFlagDefaults);
}

QList<UninstallerParametersEntry*> MainWindowController::items() const
{
    return m_parameters->items();
}

// Loads the parameters and fills the window from them. On failure it shows an alert, emits
// quitRequested and returns false, leaving the window unfilled; the caller must not show it then.
bool MainWindowController::windowDidLoad()
{
    if (!m_parameters->loadParameters()) {
        QMessageBox alert(QMessageBox::Critical, Localized("Corrupted"), Localized("Corrupted"));
        alert.setInformativeText(Localized("Missing or malformated plist file."));
        alert.addButton(Localized("Quit"), QMessageBox::AcceptRole);
        alert.setWindowModality(Qt::ApplicationModal);
        alert.exec();
        emit quitRequested();
        return false;
    }

    m_window->prevButton->setEnabled(false);
    m_window->prevButton->setText(Localized("Go Back"));
    m_window->nextButton->setText(Localized("Continue"));
    const char* const cellTitles[] = {"Introduction", "Components", "Summary"};
    QIcon cellImage;
    // The Off and On pixmaps follow the cell's checked state, so the current step gets the green
    // dot without further code.
    cellImage.addPixmap(MainWindow::statusNoneImage(), QIcon::Normal, QIcon::Off);
    cellImage.addPixmap(MainWindow::statusAvailableImage(), QIcon::Normal, QIcon::On);
    for (int i = 0; i < 3; ++i) {
        QAbstractButton* cell = m_window->stepCell(i);
        cell->setText(Localized(cellTitles[i]));
        cell->setIcon(cellImage);
        // Later cells are enabled when their step is first reached, so a click cannot skip ahead.
        cell->setEnabled(i == 0);
    }
    m_window->stepCell(0)->setChecked(true);

    // The name is split for pathForResource, which joins it again: "Welcome.rtf" becomes "Welcome"
    // and "rtf".
    const QFileInfo welcome(m_parameters->welcomeText());
    const QString welcomePath =
        m_parameters->bundle().pathForResource(welcome.completeBaseName(), welcome.suffix());
    QFile welcomeFile(welcomePath);
    // The welcome text is optional: a missing or unreadable file leaves the panel empty and the
    // wizard still starts.
    if (!welcomePath.isEmpty() && welcomeFile.open(QIODevice::ReadOnly))
        ReadRichText(welcomeFile.readAll(), m_window->welcomeText->document());

    m_window->endText->setText(Localized("Processing uninstallation..."));
    m_window->backgroundImage->setAlphaValue(0.4);
    if (!m_parameters->backgroundImage().isNull())
        m_window->backgroundImage->setImage(m_parameters->backgroundImage());

    // The model takes its entries in response to this signal, so it has to come after
    // loadParameters.
    emit itemsChanged();

    m_window->title->setText(Localized(welcomeTitleText));
    m_window->setWindowTitle(Localized(welcomeTitleText));
    return true;
}

// Brings panel and cell in line with m_selectedPanelIndex. It is also used to undo the check mark
// of a refused click.
void MainWindowController::followSelectedPanel()
{
    m_window->panels->setCurrentIndex(m_selectedPanelIndex);
    m_window->stepCell(m_selectedPanelIndex)->setChecked(true);
}

// The one place where the step changes. The current index and indexes out of range are ignored. A
// refusal returns before m_selectedPanelIndex is written, so panel, title and buttons stay as they
// were.
void MainWindowController::setSelectedPanelIndex(int index)
{
    if (index == m_selectedPanelIndex || index < Introduction || index > Summary)
        return;
    if (index == Summary && m_parameters->requiresPrivileges()) {
        // A cancelled prompt returns silently, as the user chose it; any other failure is
        // explained in a sheet. In both cases the components step stays selected and Continue can
        // be pressed again.
        const int rights = askForPrivileges();
        if (rights == PrivilegesCancelled)
            return;
        if (rights != PrivilegesGranted) {
            showSheet(Localized("Authentication Error"),
                      Localized("The Uninstaller requires admin privileges."), Localized("OK"), QString(),
                      nullptr);
            return;
        }
    }

    m_selectedPanelIndex = index;
    emit selectedPanelIndexChanged();

    switch (index) {
    case Introduction:
        m_window->title->setText(Localized(welcomeTitleText));
        break;
    case Components:
        m_window->title->setText(Localized("The following components will be removed:"));
        break;
    default:
        m_window->title->setText(QString());
        break;
    }
    // Cells stay enabled once visited, so after going back the user can click forward to the
    // components again.
    m_window->stepCell(index)->setEnabled(true);
    m_window->prevButton->setEnabled(index != Introduction);

    if (index == Summary) {
        // From here the user can neither leave the step nor start the scripts a second time. The
        // next button returns in finishWithStatus.
        m_window->prevButton->setEnabled(false);
        m_window->nextButton->setEnabled(false);
        m_window->stepCell(Introduction)->setEnabled(false);
        m_window->stepCell(Components)->setEnabled(false);
        processScripts();
    }
}

// Acts by the current step, so the same button means continue, start the removal and, at the end,
// quit or restart.
void MainWindowController::goNext()
{
    switch (m_selectedPanelIndex) {
    case Introduction:
        setSelectedPanelIndex(Components);
        break;
    case Components:
        if (!m_parameters->needsReboot()) {
            setSelectedPanelIndex(Summary);
            break;
        }
        // The question comes before the privilege prompt and before any script runs, so Cancel
        // leaves the system untouched.
        showSheet(Localized("Reboot Required"), Localized("Please confirm."), Localized("OK"),
                  Localized("Cancel"), [this](bool confirmed) {
                      if (confirmed)
                          QTimer::singleShot(rebootConfirmDelayMs, this,
                                             [this] { setSelectedPanelIndex(Summary); });
                  });
        break;
    default:
        // The end button works once the scripts have ended.
        if (!m_finished)
            break;
        if (m_parameters->needsReboot())
            KovixPlatform::RunSystemCommand("/usr/bin/osascript",
                                            {"-e", "tell application \"Finder\" to restart"}, false);
        else
            emit quitRequested();
        break;
    }
}

void MainWindowController::goPrevious()
{
    // Nothing goes back from the summary, where the scripts run.
    if (m_selectedPanelIndex == Components)
        setSelectedPanelIndex(Introduction);
}

// Gets a fresh authorization for running tools as administrator. m_authorizationRef is non-null
// afterwards only when PrivilegesGranted is returned; the scripts then use it, and
// finishWithStatus or the destructor frees it.
int MainWindowController::askForPrivileges()
{
    // A reference left from an earlier attempt is freed first, as AuthorizationCreate overwrites
    // the pointer.
    if (m_authorizationRef != nullptr) {
        AuthorizationFree(m_authorizationRef, kAuthorizationFlagDefaults);
        m_authorizationRef = nullptr;
    }
    if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &m_authorizationRef) !=
        errAuthorizationSuccess) {
        m_authorizationRef = nullptr;
        return PrivilegesFailed;
    }
    AuthorizationItem right = {kAuthorizationRightExecute, 0, nullptr, 0};
    AuthorizationRights rights = {1, &right};
    // Interaction lets the system ask for a password, and pre-authorizing obtains the right now,
    // before the scripts need it.
    const AuthorizationFlags flags = kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights |
                                     kAuthorizationFlagPreAuthorize;
    const OSStatus status = AuthorizationCopyRights(m_authorizationRef, &rights, nullptr, flags, nullptr);
    if (status == errAuthorizationSuccess)
        return PrivilegesGranted;
    // An authorization without the right is of no further use.
    AuthorizationFree(m_authorizationRef, kAuthorizationFlagDefaults);
    m_authorizationRef = nullptr;
    return status == errAuthorizationCanceled ? PrivilegesCancelled : PrivilegesFailed;
}

// Collects the checked entries on the main thread, then runs their scripts in list order on a new
// thread. The first result other than 0 ends the run: with three scripts and a 5 from the second,
// the bar stays at 1, the third never starts and the window shows "Error 5".
void MainWindowController::processScripts()
{
    const QList<UninstallerParametersEntry*> checked = m_parameters->checkedItems();
    // One step for each checked entry, replacing the busy indicator's empty range.
    m_window->progressBar->setRange(0, int(checked.size()));
    m_window->progressBar->setValue(0);
    m_window->endText->setText(Localized("Processing uninstallation..."));
    m_window->title->setText(Localized("Uninstall in progress.."));

    // The thread gets its own copies of what it needs, sharing no string data with the entries.
    QList<Script> scripts;
    for (const UninstallerParametersEntry* entry : checked) {
        QString name = entry->script();
        name.detach();
        scripts.append({name, entry->requiresPrivileges()});
    }
    QString resources = m_parameters->bundle().resourcesPath();
    resources.detach();
    const UninstallerBundle bundle(resources);
    const AuthorizationRef authorization = m_authorizationRef;
    std::shared_ptr<RunState> state = m_runState;

    // The thread works on captured copies and uses this only to name the context for changes that
    // run on the main thread. Its own copy of state keeps the mutex and condition alive for as
    // long as it needs them.
    m_runner.reset(QThread::create([this, scripts, bundle, authorization, state] {
        for (const Script& script : scripts) {
            int result = 0;
            const QString path = bundle.pathForResource(script.name, "sh");
            // An entry whose script is not in the bundle keeps result 0, so it takes its pause and
            // advances the bar like the others.
            if (!path.isEmpty())
                result =
                    script.requiresPrivileges ? RunPrivilegedScript(authorization, path) : RunScript(path);
            // Comes before the result is looked at, so an error too is shown only after the pause.
            if (!state->pause())
                return;
            if (result != 0) {
                qInfo().noquote() << QString::asprintf("script %s error is %d", qUtf8Printable(script.name),
                                                       result);
                state->onMainThread(this, [this, result] { finishWithStatus(result); });
                return;
            }
            // Waiting for the bar to move keeps the next script from starting before the window
            // shows the last one as done.
            if (!state->onMainThread(
                    this, [this] { m_window->progressBar->setValue(m_window->progressBar->value() + 1); }))
                return;
        }
        // Reached when no script failed, and also when nothing was checked.
        state->onMainThread(this, [this] { finishWithStatus(0); });
    }));
    m_runner->start();
}

// Runs on the main thread while the script thread waits, after the last script it will run. That
// makes it the point where the authorization can be freed.
void MainWindowController::finishWithStatus(int result)
{
    if (m_parameters->requiresPrivileges() && m_authorizationRef != nullptr) {
        AuthorizationFree(m_authorizationRef, kAuthorizationFlagDefaults);
        // Cleared so that the destructor does not free it a second time.
        m_authorizationRef = nullptr;
    }
    m_window->progressBar->hide();
    if (result != 0) {
        qInfo().noquote() << QString::asprintf("res is %i", result);
        m_window->endText->setText(QString::asprintf("Error %d", result));
        m_window->title->setText(Localized("Uninstall Complete"));
    } else {
        m_window->title->setText(Localized("Uninstall Complete"));
        m_window->endText->setText(Localized("The software has been successfully uninstalled."));
    }
    // The label matches what goNext does at the end, as both ask needsReboot.
    m_window->nextButton->setText(m_parameters->needsReboot() ? Localized("Restart") : Localized("Quit"));
    m_window->nextButton->setEnabled(true);
    // Lets goNext act on the summary step; until then it ignores the button there.
    m_finished = true;
}

// Returns at once, while the sheet is still open; the answer arrives later through done, which may
// be null. An empty otherButton gives a sheet with one button.
void MainWindowController::showSheet(const QString& title, const QString& message,
                                     const QString& defaultButton, const QString& otherButton,
                                     std::function<void(bool)> done)
{
    auto* sheet = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, m_window);
    sheet->setInformativeText(message);
    QPushButton* confirm = sheet->addButton(defaultButton, QMessageBox::AcceptRole);
    if (!otherButton.isEmpty())
        sheet->addButton(otherButton, QMessageBox::RejectRole);
    sheet->setDefaultButton(confirm);
    sheet->setWindowModality(Qt::WindowModal);
    connect(sheet, &QMessageBox::finished, this, [sheet, confirm, done] {
        // Deletion is deferred to the event loop, so clickedButton can still be read below.
        sheet->deleteLater();
        if (done)
            done(sheet->clickedButton() == confirm);
    });
    sheet->open();
}
