// Drives detached and attached again in quick succession through the simulation's control
// socket, on the daemon program: once the daemon is quiet, it manages exactly the maker's
// drives that are attached, each announced once more than it was removed.
#include "CommunicationMessageType.h"
#include "DaemonProgram.h"
#include "LinkClient.h"
#include "SerializableDevice.h"

#include <gtest/gtest.h>

#include <QMap>
#include <QSet>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The maker's drives of the demo machine, with their bus and the volume each mounts; the
// other maker's stick is plugged with them and never announced.
struct KnownDrive
{
    const char* id;
    qint32 connectionType;
    const char* volume;
};
const KnownDrive MakersDrives[] = {
    {"duvo", 1, "/Volumes/Duvo"},
    {"quillo", 2, "/Volumes/Quillo"},
    {"octavo", 4, "/Volumes/Octavo"},
};

const KnownDrive* DriveByID(const std::string& id)
{
    for (const KnownDrive& drive : MakersDrives) {
        if (id == drive.id)
            return &drive;
    }
    return nullptr;
}

struct Storm
{
    const char* name;
    std::vector<std::string> drives; // plugged in this order, pulled in the reverse one
    int cycles;
    int maxPauseMs; // 0: none; else a pause of 1 to this many ms after each detach and attach
    std::vector<std::string> detachedAtEnd;
};

void PrintTo(const Storm& storm, std::ostream* out)
{
    *out << storm.name;
}

class HotPlugStorm : public DaemonProgramBase, public ::testing::WithParamInterface<Storm>
{
protected:
    QString hardware() const override { return QStringLiteral(KOVIX_SIM_DEFAULT_HARDWARE); }
};

QString Describe(const QList<SerializableDevice>& records)
{
    QStringList serials;
    for (const SerializableDevice& record : records)
        serials << QStringLiteral("%1(%2 volumes, capacity %3)")
                       .arg(record.serial)
                       .arg(record.volumes.size())
                       .arg(record.capacity);
    serials.sort();
    return serials.join(QStringLiteral(", "));
}

TEST_P(HotPlugStorm, TheLastStateWins)
{
    const Storm& storm = GetParam();
    _daemon.start(QStringLiteral(KOVIX_DAEMON_PROGRAM), {QStringLiteral("-e")});
    ASSERT_TRUE(_daemon.waitForStarted());
    ASSERT_TRUE(LinkClient::waitFor([this] { return port() != 0; })) << _daemon.readAll().toStdString();
    LinkClient client(port());
    ASSERT_TRUE(client.connectToDaemon());

    // Before the storm: the maker's three drives, each with its volume, known by serial.
    QMap<std::string, QString> serialOf;
    QList<SerializableDevice> records;
    ASSERT_TRUE(LinkClient::waitFor(
        [&] {
            if (!client.devices(records))
                return false;
            serialOf.clear();
            for (const SerializableDevice& record : records) {
                for (const KnownDrive& drive : MakersDrives) {
                    if (record.connectionType == drive.connectionType && record.volumes.size() == 1)
                        serialOf[drive.id] = record.serial;
                }
            }
            return records.size() == 3 && serialOf.size() == 3;
        },
        30000))
        << Describe(records).toStdString();
    client._received.clear();

    for (int cycle = 0; cycle < storm.cycles; ++cycle) {
        for (auto id = storm.drives.rbegin(); id != storm.drives.rend(); ++id)
            ASSERT_TRUE(control("detach " + QByteArray::fromStdString(*id)));
        if (storm.maxPauseMs > 0)
            LinkClient::settle(1 + (cycle * 37) % storm.maxPauseMs);
        for (const std::string& id : storm.drives)
            ASSERT_TRUE(control("attach " + QByteArray::fromStdString(id)));
        if (storm.maxPauseMs > 0)
            LinkClient::settle(1 + (cycle * 53) % storm.maxPauseMs);
    }
    for (const std::string& id : storm.detachedAtEnd)
        ASSERT_TRUE(control("detach " + QByteArray::fromStdString(id)));

    // What each drive must end as: announced (2) as often as removed (4), since it was
    // announced before the storm, or removed once more when it ends detached; the last record
    // of an attached drive shows its volume.
    QMap<QString, const KnownDrive*> expected;
    QSet<QString> detached;
    for (const KnownDrive& drive : MakersDrives) {
        const QString serial = serialOf.value(drive.id);
        bool pulled = false;
        for (const std::string& id : storm.detachedAtEnd)
            pulled = pulled || DriveByID(id) == &drive;
        if (pulled)
            detached.insert(serial);
        else
            expected.insert(serial, &drive);
    }
    QMap<QString, int> added, removed;
    QStringList strangers;
    auto settled = [&] {
        added.clear();
        removed.clear();
        strangers.clear();
        QMap<QString, LinkClient::Message> last;
        for (const LinkClient::Message& message : client._received) {
            if (message.type != CMT_ADD_DEVICE && message.type != CMT_UPDATE_DEVICE &&
                message.type != CMT_REMOVE_DEVICE)
                continue;
            const QString serial = LinkClient::DeviceRecord(message.payload).serial;
            if (!expected.contains(serial) && !detached.contains(serial))
                strangers << serial;
            added[serial] += message.type == CMT_ADD_DEVICE ? 1 : 0;
            removed[serial] += message.type == CMT_REMOVE_DEVICE ? 1 : 0;
            last[serial] = message;
        }
        if (!strangers.isEmpty())
            return true; // fails below
        for (auto drive = expected.cbegin(); drive != expected.cend(); ++drive) {
            if (added.value(drive.key()) != removed.value(drive.key()))
                return false;
            // Untouched by the storm, or last heard of with its volume.
            if (last.contains(drive.key())) {
                const SerializableDevice record = LinkClient::DeviceRecord(last[drive.key()].payload);
                if (last[drive.key()].type == CMT_REMOVE_DEVICE || record.volumes.size() != 1 ||
                    record.volumes[0].name != QLatin1String(drive.value()->volume))
                    return false;
            }
        }
        for (const QString& serial : detached) {
            if (removed.value(serial) != added.value(serial) + 1)
                return false;
        }
        return true;
    };
    // Exactly the expected drives, each once, with its disks and its volume.
    auto right = [&](const QList<SerializableDevice>& list) {
        QSet<QString> managed;
        for (const SerializableDevice& record : list) {
            if (managed.contains(record.serial) || !expected.contains(record.serial) ||
                record.capacity <= 0 || record.volumes.size() != 1 ||
                record.volumes[0].name != QLatin1String(expected[record.serial]->volume))
                return false;
            managed.insert(record.serial);
        }
        return managed.size() == expected.size();
    };
    auto quietAndRight = [&] {
        return registryIdle() && settled() && client.devices(records) && right(records);
    };
    // Twice: a first answer may come before an event still on its way.
    const bool quiet = LinkClient::waitFor(quietAndRight, 60000) && LinkClient::waitFor(quietAndRight, 10000);
    if (!quiet) {
        ASSERT_TRUE(client.devices(records));
    }
    settled();

    int adds = 0, removals = 0;
    QStringList balance;
    for (const QString& serial : serialOf) {
        adds += added.value(serial);
        removals += removed.value(serial);
        balance << QStringLiteral("%1 %2/%3").arg(serial).arg(added.value(serial)).arg(removed.value(serial));
    }
    std::printf("storm %s: %d cycles of %zu drives; final set [%s]; messages 2/4: %d/%d (%s)\n", storm.name,
                storm.cycles, storm.drives.size(), Describe(records).toUtf8().constData(), adds, removals,
                balance.join(QStringLiteral(", ")).toUtf8().constData());

    EXPECT_TRUE(strangers.isEmpty()) << strangers.join(QStringLiteral(", ")).toStdString();
    EXPECT_TRUE(quiet) << "the announcements never balanced: " << balance.join(", ").toStdString();
    QSet<QString> managed;
    for (const SerializableDevice& record : records) {
        EXPECT_FALSE(managed.contains(record.serial)) << record.serial.toStdString() << " listed twice";
        managed.insert(record.serial);
        ASSERT_TRUE(expected.contains(record.serial)) << record.serial.toStdString() << " is not attached";
        EXPECT_GT(record.capacity, 0) << record.serial.toStdString();
        ASSERT_EQ(record.volumes.size(), 1) << record.serial.toStdString();
        EXPECT_EQ(record.volumes[0].name, QLatin1String(expected[record.serial]->volume));
    }
    EXPECT_EQ(managed.size(), expected.size()) << Describe(records).toStdString();
}

const std::vector<std::string> AllDrives = {"duvo", "quillo", "octavo", "stick"};

INSTANTIATE_TEST_SUITE_P(Storms, HotPlugStorm,
                         ::testing::Values(Storm{"AllDrivesWithoutPause", AllDrives, 50, 0, {}},
                                           Storm{"AllDrivesWithShortPauses", AllDrives, 50, 30, {"quillo"}},
                                           Storm{"OneDriveManyTimes", {"quillo"}, 150, 0, {}}),
                         [](const ::testing::TestParamInfo<Storm>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
