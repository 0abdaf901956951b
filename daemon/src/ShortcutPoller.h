// Watches the front button of one managed drive every 300 ms on its own thread and runs the
// action the drive's settings give a short or a long press.
#pragma once

#include <QThread>

class DeviceDaemon;

class ShortcutPoller : public QThread
{
    Q_OBJECT

public:
    explicit ShortcutPoller(const DeviceDaemon& deviceDaemon);
    ~ShortcutPoller() override;

    // Milliseconds between two polls.
    int _pollInterval = 300;

signals:
    void buttonEvent(quint8 type);

private slots:
    void getButtonsStatus();
    void sendButtonEvent();
    void endCustomAction();

protected:
    void run() override;

private:
    void runAction(int action, const QString& options);
    void startCustomAction(const QString& options);

    const DeviceDaemon& _deviceDaemon;
    bool _shortClicked = false;
    bool _longClicked = false;
};
