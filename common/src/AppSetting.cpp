#include "AppSetting.h"

#include "PropertyListFormat.h"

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

std::unique_ptr<QSettings> openSettings(const QString& path)
{
    auto settings = std::make_unique<QSettings>(path, PropertyListFormat::format());
    // Every access synchronises under our lock. A settings object that belongs to a thread
    // would also flush itself from that thread's event loop, outside the lock: give it none.
    settings->moveToThread(nullptr);
    return settings;
}

} // namespace

AppSetting* AppSetting::instance()
{
    AppSetting* store = storeInstance.load(std::memory_order_acquire);
    if (store != nullptr)
        return store;
    QMutexLocker locker(&instanceLock());
    store = storeInstance.load(std::memory_order_relaxed);
    if (store == nullptr) {
        store = new AppSetting;
        storeInstance.store(store, std::memory_order_release);
    }
    return store;
}

void AppSetting::drop()
{
    QMutexLocker locker(&instanceLock());
    delete storeInstance.exchange(nullptr, std::memory_order_acq_rel);
}

AppSetting::AppSetting()
    : _settings(openSettings(applicationFilePath())), _agentSettings(openSettings(agentFilePath()))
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
    _settings->sync();
    return _settings->contains(key);
}

QVariant AppSetting::value(const QString& key, const QVariant& defaultValue)
{
    QMutexLocker locker(&_lock);
    _settings->sync();
    return _settings->value(key, defaultValue);
}

void AppSetting::setValue(const QString& key, const QVariant& value)
{
    QMutexLocker locker(&_lock);
    _settings->sync();
    _settings->setValue(key, value);
    _settings->sync();
}

void AppSetting::setValueAgent(const QString& key, const QVariant& value)
{
    QMutexLocker locker(&_lock);
    _agentSettings->sync();
    _agentSettings->setValue(key, value);
    _agentSettings->sync();
}

QString AppSetting::filePath() const
{
    return _settings->fileName();
}
