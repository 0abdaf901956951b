// The application's localisation tables: the English text is the key, and a key without a
// translation stands as it is.
#pragma once

#include <QCoreApplication>
#include <QString>

inline QString Localized(const QString& key)
{
    return QCoreApplication::translate("Localizable", key.toUtf8().constData());
}
