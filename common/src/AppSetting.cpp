/*
 * Gives the process one lazily created store over two settings files, the application's and the
 * agent's. Callers reach it through instance(); each lookup reloads the application file before
 * reading it, and each write goes to one file or the other. One mutex per store covers these reads
 * and writes, while a separate one guards creation and deletion.
 */
#include "AppSetting.h"

#include "SettingsFile.h"

#include <KovixPlatform/SystemPaths.h>

#include <QMutexLocker>

#include <atomic>

namespace {

std::atomic<AppSetting*> storeInstance{nullptr};

QMutex& instanceLock()
{
    static QMutex lock;
    return lock;
}

} // namespace

AppSetting* AppSetting::instance()
{
    AppSetting* store = storeInstance.load(std::memory_order_acquire);
    if (store != nullptr)
        return store;
    QMutexLocker locker(&instanceLock());
    // Another thread may have created the store while this one waited; the mutex already orders
    // this load, so relaxed is enough.
    store = storeInstance.load(std::memory_order_relaxed);
    if (store == nullptr) {
        store = new AppSetting;
        storeInstance.store(store, std::memory_order_release);
    }
    return store;
}

// Pointers obtained earlier dangle after this, so no thread may still be using the store; a later
// instance() call creates a new one.
void AppSetting::drop()
{
    QMutexLocker locker(&instanceLock());
    delete storeInstance.exchange(nullptr, std::memory_order_acq_rel);
}

AppSetting::AppSetting()
    : _settings(std::make_unique<SettingsFile>(applicationFilePath())),
      _agentSettings(std::make_unique<SettingsFile>(agentFilePath()))
{
}

AppSetting::~AppSetting() = default;

QString AppSetting::applicationFilePath()
{
    return QString::fromStdString(KovixPlatform::SystemPath(
        "/Library/Application Support/Kovix/KovixQuorvel/com.kovix.KovixQuorvel.plist"));
}

QString AppSetting::agentFilePath()
{
    return QString::fromStdString(
        KovixPlatform::SystemPath("/Library/LaunchAgents/com.kovix.KovixQuorvelAgent.plist"));
}

bool AppSetting::contains(const QString& key)
{
    QMutexLocker locker(&_lock);
    _settings->reload("AppSetting::contains");
    return _settings->settings().contains(key);
}

QVariant AppSetting::value(const QString& key, const QVariant& defaultValue)
{
    QMutexLocker locker(&_lock);
    _settings->reload("AppSetting::value");
    return _settings->settings().value(key, defaultValue);
}

void AppSetting::setValue(const QString& key, const QVariant& value)
{
    QMutexLocker locker(&_lock);
    _settings->write(key, value, "AppSetting::setValue");
}

void AppSetting::setValueAgent(const QString& key, const QVariant& value)
{
    QMutexLocker locker(&_lock);
    _agentSettings->write(key, value, "AppSetting::setValueAgent");
}

QString AppSetting::filePath() const
{
    return _settings->fileName();
}
