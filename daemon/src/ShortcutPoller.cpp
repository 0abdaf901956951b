#include "ShortcutPoller.h"

#include "AppSetting.h"
#include "ControllerDaemon.h"
#include "DaemonLog.h"
#include "DeviceDaemon.h"

#include <HandOff.h>
#include <KovixPlatform/SystemCommand.h>
#include <VuSCSIKovixCommand.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

using Kovix::VuSCSIKovixCommand;

ShortcutPoller::ShortcutPoller(const DeviceDaemon& deviceDaemon) : _deviceDaemon(deviceDaemon) {}

ShortcutPoller::~ShortcutPoller()
{
    HandOff::quitAndWait(*this);
}

void ShortcutPoller::run()
{
    QTimer timer;
    connect(&timer, &QTimer::timeout, this, &ShortcutPoller::getButtonsStatus, Qt::DirectConnection);
    timer.start(_pollInterval);
    exec();
    HandOff::take(this); // from whoever asked it to quit
    timer.stop();
    // Custom-action processes that ended are deleted here: nothing runs this thread's events later.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // To whoever sees this thread ended: it restarts the poller or deletes it.
    HandOff::give(this);
}

void ShortcutPoller::endCustomAction()
{
    // deleteLater() posts the deletion to the thread the process lives on, so it is not destroyed
    // under its own signal.
    if (QObject* process = sender())
        process->deleteLater();
}

void ShortcutPoller::sendButtonEvent()
{
    emit buttonEvent(_shortClicked ? 0 : 1);
}

void ShortcutPoller::getButtonsStatus()
{
    unsigned char count = 0;
    std::vector<std::pair<VuSCSIKovixCommand::_button_type, VuSCSIKovixCommand::_button_status>> buttons;
    {
        VuSCSIKovixCommand command(_deviceDaemon._device, VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
        if (command.do_GET_BUTTON_STATUS_cmd(count, buttons) != 0)
            return;
    }
    _shortClicked = false;
    _longClicked = false;
    // Most polls report no press: the record and the settings are read for a pressed entry only.
    QString serial;
    AppSetting* settings = nullptr;
    for (size_t i = 0; i < buttons.size(); ++i) {
        if (buttons[i].second != 1)
            continue;
        if (settings == nullptr) {
            serial = _deviceDaemon.recordView().serial;
            settings = AppSetting::instance();
        }
        if (settings->value(QStringLiteral("Enable_Logs"), false).toBool())
            DaemonLog::info(
                QStringLiteral("The button is pressed (serial=%1)").arg(DaemonLog::outside(serial)),
                "ShortcutPooler");
        const char* prefix = i == 0 ? "/Event_ButtonClicked" : "/Event_ButtonClicked_Long";
        const QString options =
            settings->value(serial + QLatin1String(prefix) + QLatin1String("/options")).toString();
        const int action =
            settings->value(serial + QLatin1String(prefix) + QLatin1String("/action"), 0).toInt();
        if (i == 0)
            _shortClicked = true;
        else
            _longClicked = true;
        runAction(action, options);
    }
}

void ShortcutPoller::startCustomAction(const QString& options)
{
    const std::vector<std::string> line = KovixPlatform::SystemCommandLine("open", {options.toStdString()});
    QStringList arguments;
    for (size_t i = 1; i < line.size(); ++i)
        arguments << QString::fromStdString(line[i]);
    // No parent, on this thread; the poll does not wait for it.
    auto* process = new QProcess;
    // Both signals are needed: a process that fails to start reports an error but never finishes.
    // A crash raises both, and repeated deleteLater() calls still delete once.
    connect(process, &QProcess::errorOccurred, this, &ShortcutPoller::endCustomAction);
    connect(process, &QProcess::finished, this, &ShortcutPoller::endCustomAction);
    process->start(QString::fromStdString(line[0]), arguments, QIODevice::ReadWrite);
}

void ShortcutPoller::runAction(int action, const QString& options)
{
    switch (action) {
    case 0:
        // The chosen file or application, opened as one argument: no shell reads it.
        if (!options.isEmpty())
            startCustomAction(options);
        break;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
        // Codes 1 to 5 are handled alike here; 4 is the default that applyProperties() stores. The
        // type is 0 if entry 0 was pressed in this poll, and 1 if only a later one was.
        emit buttonEvent(_shortClicked ? 0 : 1);
        ControllerDaemon::launchQRV();
        break;
    case 6: {
        VuSCSIKovixCommand command(_deviceDaemon._device, VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
        command.do_SET_ECO_STATUS_cmd(true, false, false, 0, 0);
        break;
    }
    default:
        break;
    }
}
