// Unpacks a downloaded update archive with the archive program shipped beside the daemon.
#pragma once

#include <QString>
#include <QThread>

class QRVExtractor : public QThread
{
    Q_OBJECT

public:
    QRVExtractor() = default;

    QString _extractFolder;
    QString _archivePath;

signals:
    void extractSuccess(bool success);

protected:
    void run() override;
};
