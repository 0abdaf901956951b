// The settings store: the application settings file and the launch agent's file, both
// property lists. Every access first reloads the file, so what another process wrote is seen
// at once; every write reaches the disk at once. Each operation holds the store's lock for
// its whole run: the main thread and every poller thread use the store at the same time.
#pragma once

#include <QMutex>
#include <QString>
#include <QVariant>

#include <memory>

class SettingsFile;

class AppSetting
{
public:
    // The process-wide store, built on first use.
    static AppSetting* instance();
    // Deletes the process-wide store; no other thread may still be using it.
    static void drop();

    // Removes what writers killed meanwhile left beside the files.
    AppSetting();
    virtual ~AppSetting();

    AppSetting(const AppSetting&) = delete;
    AppSetting& operator=(const AppSetting&) = delete;

    bool contains(const QString& key);
    QVariant value(const QString& key, const QVariant& defaultValue = QVariant());
    // A file that cannot be read is kept beside it under a damaged name before it is written.
    void setValue(const QString& key, const QVariant& value);
    void setValueAgent(const QString& key, const QVariant& value);

    QString filePath() const;

    static QString applicationFilePath();
    static QString agentFilePath();

private:
    QMutex _lock;
    std::unique_ptr<SettingsFile> _settings;
    std::unique_ptr<SettingsFile> _agentSettings;
};
