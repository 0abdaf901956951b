// Runs each test with KOVIX_ROOT in a fresh temporary folder and a fresh store.
#pragma once

#include "AppSetting.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

class SettingsFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        qputenv("KOVIX_ROOT", root.path().toUtf8());
        // Comes after KOVIX_ROOT is set, so that a store created from here on finds its files in
        // this test's folder.
        AppSetting::drop();
    }

    void TearDown() override
    {
        AppSetting::drop();
        qunsetenv("KOVIX_ROOT");
    }

    // An empty result can mean an empty file or one that cannot be opened.
    static QByteArray fileBytes(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static void writeFile(const QString& path, const QByteArray& bytes);

    QTemporaryDir root;
};

// Creates missing folders and replaces old content. A failed ASSERT leaves only this function; the
// calling test runs on.
inline void SettingsFixture::writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}
