// The store's two files on disk: damaged files, locks and temporary files left by killed
// writers, and values of other programs that a rewrite must keep.
#include "CommonLogCapture.h"
#include "CommunicationPortFile.h"
#include "PropertyListFormat.h"
#include "SettingsFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <future>

namespace {

using SettingsFiles = SettingsFixture;

// The two files of the store, and how each is written.
struct StoreFile
{
    // Labels the file in SCOPED_TRACE output, so a failed check tells which of the two files it
    // was about.
    const char* name;
    // Called again in each test rather than stored as a string, because the fixture gives every
    // test another KOVIX_ROOT.
    QString (*path)();
    // Called on a store object as (store.*file.write)(key, value), so one test body covers both
    // setters.
    void (AppSetting::*write)(const QString&, const QVariant&);
    // First argument for the settings tool. It must reach the same setter as the write member, or
    // the tool would change the other file.
    const char* toolCommand;
};

// Every row has to name one file throughout: path, setter and tool command belong together, and
// the tests loop over the rows.
const StoreFile storeFiles[] = {
    {"settings", &AppSetting::applicationFilePath, &AppSetting::setValue, "set"},
    {"launch agent", &AppSetting::agentFilePath, &AppSetting::setValueAgent, "set-agent"},
};

// Lists the folder that holds the file, hidden files included, sorted by name. A name sorts before
// the same name with a suffix, so the store's file comes ahead of its own lock, temporary and kept
// files.
QStringList folderEntries(const QString& file)
{
    return QFileInfo(file).absoluteDir().entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// Runs the settings tool as a second process and waits for it. True means it ended within 10 s
// with exit code 0; the tool returns 2 for arguments it does not understand.
bool runTool(const QStringList& arguments)
{
    QProcess tool;
    // The child inherits this process's environment, and with it the KOVIX_ROOT set by the
    // fixture, so both work on the same files.
    tool.start(QStringLiteral(KOVIX_SETTINGS_TOOL), arguments);
    // The settings library alone waits 30 s on a lock file that names no process.
    return tool.waitForFinished(10000) && tool.exitCode() == 0;
}

// A user's settings file with one tag damaged, as a crash or an editor may leave it.
const QByteArray damagedUserFile = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Enable_Login_Item</key>
	<false/>
	<key>KVXDV001</key>
	<dict>
		<key>Mail1</key>
		<string>ops@example.com</strin>
		<key>EcoTime</key>
		<integer>20</integer>
	</dict>
</dict>
</plist>
)";

} // namespace

// Each kind of damage is tried on each file in three stages: a read that must change nothing, two
// writes that must leave one kept copy, and the log lines that tell about both.
TEST_F(SettingsFiles, ADamagedFileIsKeptBeforeItIsWritten)
{
    // The first case is still mostly well-formed XML, the second is no property list at all, and
    // the third starts like a binary one but ends early. The explicit length 11 takes exactly the
    // eight header bytes and the three after them.
    const struct
    {
        const char* name;
        QByteArray bytes;
    } damages[] = {
        {"one tag damaged", damagedUserFile},
        {"garbage", QByteArray("\x01\x02 not a property list \xff")},
        {"damaged binary", QByteArray("bplist00\xd1\x01\x02", 11)},
    };
    for (const StoreFile& file : storeFiles) {
        for (const auto& damage : damages) {
            SCOPED_TRACE(std::string(file.name) + ", " + damage.name);
            const QString path = file.path();
            // Clears the kept copy of the previous damage case; with it still there, the count of
            // two entries below would fail.
            QDir(QFileInfo(path).absolutePath()).removeRecursively();
            writeFile(path, damage.bytes);
            // Must exist before the store, since one of the warnings checked below is logged by
            // the constructor.
            const CommonLogCapture log;
            AppSetting store;

            // Reading leaves it as it is.
            EXPECT_FALSE(store.contains(QStringLiteral("Enable_Login_Item")));
            // The folder still holds just the one file, so the copy is made on writing and not on
            // reading.
            EXPECT_EQ(folderEntries(path), QStringList{QFileInfo(path).fileName()});

            (store.*file.write)(QStringLiteral("RunAtLoad"), true);
            (store.*file.write)(QStringLiteral("Enable_Blink"), true);
            // Two writes but one kept copy: the first moves the damaged content aside, and the
            // second already finds a file that can be read.
            const QStringList entries = folderEntries(path);
            ASSERT_EQ(entries.size(), 2) << entries.join(' ').toStdString();
            // Entry 0 is the settings file and entry 1 the kept copy, as the longer name sorts
            // after the shorter one.
            const QString kept = QFileInfo(path).absolutePath() + QLatin1Char('/') + entries.at(1);
            // The suffix is a date of eight digits and a time of six, as in
            // ".damaged-20260307-090503". The file name is escaped because its dots would
            // otherwise match any character.
            EXPECT_TRUE(QRegularExpression(QRegularExpression::escape(QFileInfo(path).fileName()) +
                                           QStringLiteral("\\.damaged-\\d{8}-\\d{6}"))
                            .match(entries.at(1))
                            .hasMatch())
                << entries.at(1).toStdString();
            EXPECT_EQ(fileBytes(kept), damage.bytes);

            // Read as empty, the file now holds what was written since.
            QSettings::SettingsMap written;
            // Parsed straight from the bytes on disk, so values that the store merely holds in
            // memory cannot satisfy the check.
            ASSERT_TRUE(PropertyListFormat::read(fileBytes(path), written));
            // Equality of the whole map also shows that nothing was salvaged: Enable_Login_Item
            // stands before the damaged tag in the first case, yet must not reappear.
            EXPECT_EQ(written, (QSettings::SettingsMap{{QStringLiteral("RunAtLoad"), true},
                                                       {QStringLiteral("Enable_Blink"), true}}));

            // The warning about the kept copy is logged under the name of the setter that wrote,
            // so the expected text depends on the file.
            const QString context = file.write == &AppSetting::setValue
                                        ? QStringLiteral("AppSetting::setValue")
                                        : QStringLiteral("AppSetting::setValueAgent");
            const QStringList lines = log.lines();
            // Compares only the start and the end of a line, because the reader's own error text
            // stands between them and differs by damage.
            const auto logged = [&](const QString& start, const QString& end) {
                for (const QString& line : lines)
                    if (line.startsWith(start) && line.endsWith(end))
                        return true;
                return false;
            };
            EXPECT_TRUE(
                logged(context + QStringLiteral(" WARNING : Settings file ") + path + " cannot be read (",
                       QStringLiteral("): kept as ") + kept + QStringLiteral(" before it is written")))
                << lines.join('\n').toStdString();
            // This warning comes from the constructor, before any write, and so carries another
            // context than the one above.
            EXPECT_TRUE(logged(QStringLiteral("AppSetting::AppSetting WARNING : Settings file ") + path,
                               QStringLiteral("its settings read as empty")))
                << lines.join('\n').toStdString();
        }
    }
}

TEST_F(SettingsFiles, EachWriteOverADamagedFileKeepsIt)
{
    const QString path = AppSetting::applicationFilePath();
    const QByteArray damages[] = {"first damage", "second, longer damage"};
    AppSetting store;
    for (const QByteArray& damage : damages) {
        writeFile(path, damage);
        store.setValue(QStringLiteral("Enable_Blink"), true);
    }
    QStringList copies = folderEntries(path);
    copies.removeOne(QFileInfo(path).fileName());
    ASSERT_EQ(copies.size(), 2) << copies.join(' ').toStdString();
    QList<QByteArray> kept;
    for (const QString& copy : copies)
        kept << fileBytes(QFileInfo(path).absolutePath() + QLatin1Char('/') + copy);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, QList<QByteArray>(std::begin(damages), std::end(damages)));
}

// The time in a copy's name orders them, then the number of a copy kept in the same second; a
// copy just made stays, even after the clock went back (these were named while it ran ahead).
TEST_F(SettingsFiles, OnlyTheNewestCopiesOfADamagedFileStay)
{
    const QStringList times = {"20981231-235959",   "20990101-000000",    "20990101-000000-2",
                               "20990101-000000-9", "20990101-000000-10", "20990102-000000",
                               "20990103-000000",   "20990104-000000"};
    for (const StoreFile& file : storeFiles) {
        SCOPED_TRACE(file.name);
        const QString path = file.path();
        const QString folder = QFileInfo(path).absolutePath();
        const QString name = QFileInfo(path).fileName();
        const auto copy = [&](const QString& time) { return name + QStringLiteral(".damaged-") + time; };
        for (const QString& time : times)
            writeFile(folder + '/' + copy(time), "kept " + time.toLatin1());
        const QStringList others = {name + ".damaged-notes", copy("20190101-000000.bak"),
                                    "other.plist.damaged-20190101-000000"};
        for (const QString& other : others)
            writeFile(folder + '/' + other, QByteArray("user's notes"));
        writeFile(path, QByteArray("damaged"));

        const CommonLogCapture log;
        QStringList expected = others;
        expected << name;
        for (const QString& time : times.mid(3))
            expected << copy(time);
        expected.sort();
        AppSetting store;
        EXPECT_EQ(folderEntries(path), expected);

        (store.*file.write)(QStringLiteral("RunAtLoad"), true);
        const QStringList entries = folderEntries(path);
        QStringList copies = entries.filter(QRegularExpression(
            '^' + QRegularExpression::escape(name) + QStringLiteral("\\.damaged-\\d{8}-\\d{6}(-\\d+)?$")));
        ASSERT_EQ(copies.size(), 5) << entries.join(' ').toStdString();
        for (const QString& time : times.mid(4))
            EXPECT_TRUE(copies.removeOne(copy(time))) << time.toStdString();
        ASSERT_EQ(copies.size(), 1);
        EXPECT_EQ(fileBytes(folder + '/' + copies.first()), QByteArray("damaged"));
        for (const QString& other : others)
            EXPECT_TRUE(entries.contains(other)) << other.toStdString();

        const QString context = file.write == &AppSetting::setValue
                                    ? QStringLiteral("AppSetting::setValue")
                                    : QStringLiteral("AppSetting::setValueAgent");
        QStringList removals;
        for (const QString& time : times.mid(0, 3))
            removals << QStringLiteral("AppSetting::AppSetting INFO : Removed %1, an older copy of a damaged "
                                       "settings file: the newest 5 are kept")
                            .arg(folder + '/' + copy(time));
        removals << QStringLiteral("%1 INFO : Removed %2, an older copy of a damaged settings file: the "
                                   "newest 5 are kept")
                        .arg(context, folder + '/' + copy(times[3]));
        EXPECT_EQ(log.lines().filter(QStringLiteral("an older copy")), removals)
            << log.lines().join('\n').toStdString();
        QDir(folder).removeRecursively();
    }
}

// Copies kept within one second carry a number that only grows, so that the newest stays even
// once the first copy of that second has gone.
TEST_F(SettingsFiles, TheNewestCopiesStayWhenManyAreKeptInOneSecond)
{
    const QString path = AppSetting::applicationFilePath();
    AppSetting store;
    QList<QByteArray> damages;
    for (int i = 1; i <= 8; ++i) {
        damages << "damage " + QByteArray::number(i);
        writeFile(path, damages.last());
        store.setValue(QStringLiteral("Enable_Blink"), true);
    }
    QStringList copies = folderEntries(path);
    copies.removeOne(QFileInfo(path).fileName());
    QStringList kept;
    for (const QString& copy : copies)
        kept << QString::fromLatin1(fileBytes(QFileInfo(path).absolutePath() + QLatin1Char('/') + copy));
    kept.sort();
    EXPECT_EQ(kept.join(", ").toStdString(), damages.mid(3).join(", ").toStdString())
        << copies.join(' ').toStdString();
}

// A writer killed right after it made the settings library's lock file leaves it empty; one
// killed later leaves its process id in it, which a new process may carry again.
TEST_F(SettingsFiles, ALockThatNoRunningProcessHoldsIsTakenOverAtOnce)
{
    // The second content follows QLockFile's layout of process id, application name and host name,
    // one per line. It names this test itself, so the process id alone makes the lock look held.
    const struct
    {
        const char* name;
        QByteArray content;
    } locks[] = {
        {"empty", QByteArray()},
        {"naming a running process", QByteArray::number(QCoreApplication::applicationPid()) + '\n' +
                                         QCoreApplication::applicationName().toUtf8() + '\n' +
                                         QSysInfo::machineHostName().toUtf8() + '\n'},
    };
    for (const StoreFile& file : storeFiles) {
        for (const auto& lock : locks) {
            SCOPED_TRACE(std::string(file.name) + ", " + lock.name);
            writeFile(file.path() + QStringLiteral(".lock"), lock.content);
            // Covers a lock that is there before the writer starts. A tool that waited for the
            // library's 30 s would exceed the 10 s limit and fail here.
            ASSERT_TRUE(runTool({QLatin1String(file.toolCommand), "Enable_Blink", "bool", "true"}));
            EXPECT_FALSE(QFileInfo::exists(file.path() + QStringLiteral(".lock")));
            // A separate QSettings object reads the file, so the value must have come from the
            // tool's write to disk.
            QSettings written(file.path(), PropertyListFormat::format());
            EXPECT_EQ(written.value(QStringLiteral("Enable_Blink")), QVariant(true));

            // Left while a store runs: its next write takes it over.
            AppSetting store;
            // Planted after the constructor has run; any earlier, the cleaning at start could
            // remove it and the write would meet no lock.
            writeFile(file.path() + QStringLiteral(".lock"), lock.content);
            // Runs on another thread so that the wait below can give up after 10 s. The future's
            // destructor still blocks until the write ends, which keeps the captured store and
            // file alive for it.
            auto writing = std::async(std::launch::async,
                                      [&] { (store.*file.write)(QStringLiteral("Enable_Blink"), false); });
            ASSERT_EQ(writing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_FALSE(QFileInfo::exists(file.path() + QStringLiteral(".lock")));
        }
    }
}

// Puts leftovers and lookalikes side by side in the folder, then checks that starting a store
// removes exactly the leftovers, and removes none of them early while the lock is held.
TEST_F(SettingsFiles, StartRemovesWhatKilledWritersLeft)
{
    // Bytes as the writer itself produces them, used for the settings file and for a temporary
    // file whose writer died after filling it.
    const QByteArray written = PropertyListFormat::write({{QStringLiteral("Enable_Blink"), true}});
    for (const StoreFile& file : storeFiles) {
        SCOPED_TRACE(file.name);
        const QString path = file.path();
        const QString name = QFileInfo(path).fileName();
        writeFile(path, written);
        // Two lock files and two temporary files with six letters as suffix, one complete and one
        // still empty. The lines below refer to them by index.
        const QStringList left = {name + ".lock", name + ".write.lock", name + ".QdXtPk", name + ".AbCdEf"};
        writeFile(QFileInfo(path).absolutePath() + '/' + left.at(0), QByteArray());
        writeFile(QFileInfo(path).absolutePath() + '/' + left.at(1), QByteArray());
        writeFile(QFileInfo(path).absolutePath() + '/' + left.at(2), written);
        writeFile(QFileInfo(path).absolutePath() + '/' + left.at(3), QByteArray());
        // Not of a writer: another name, a digit, content the writer never writes, a kept file.
        const QStringList kept = {name, name + ".Notes1", name + ".NoTeSx", name + ".damaged-20260307-090503",
                                  "other.plist.AbCdEf"};
        // Skips the first entry, the settings file itself, which has to keep its valid content.
        for (const QString& entry : kept.mid(1))
            writeFile(QFileInfo(path).absolutePath() + '/' + entry, QByteArray("user's notes"));

        // While the library's lock is held, its holder may be writing a temporary file.
        {
            QLockFile held(path + QStringLiteral(".lock"));
            // The empty lock file planted above names no process, so tryLock, which does not wait,
            // would fail on it.
            QFile::remove(held.fileName());
            ASSERT_TRUE(held.tryLock());
            AppSetting store;
            EXPECT_TRUE(QFileInfo::exists(QFileInfo(path).absolutePath() + '/' + left.at(2)));
        }
        // Releasing the held lock deleted its file, so an empty one is put back for the start that
        // is checked next.
        writeFile(QFileInfo(path).absolutePath() + '/' + left.at(0), QByteArray());

        // Created only now, so the lines come from the second start and not from the one under the
        // held lock.
        const CommonLogCapture log;
        AppSetting store;
        QStringList expected = kept;
        // The kept names are listed by reason above, while folderEntries returns them by name.
        expected.sort();
        // Comparing the whole folder proves both halves at once: every leftover is gone and every
        // lookalike is still there.
        EXPECT_EQ(folderEntries(path), expected);
        EXPECT_TRUE(
            log.lines().contains(QStringLiteral("AppSetting::AppSetting INFO : Removed the lock file %1, "
                                                "which no running process holds")
                                     .arg(path + QStringLiteral(".lock"))))
            << log.lines().join('\n').toStdString();
        EXPECT_TRUE(log.lines().contains(
            QStringLiteral(
                "AppSetting::AppSetting INFO : Removed %1, left behind by a writer that no longer runs")
                .arg(QFileInfo(path).absolutePath() + '/' + left.at(2))));
    }

    // The port file goes through the same library.
    const QString port = CommunicationPortFile::path();
    writeFile(port + QStringLiteral(".lock"), QByteArray());
    // Holds port 1 and not 4321, so the read below cannot succeed with the content of the
    // temporary file.
    writeFile(port + QStringLiteral(".XyZwVu"), QByteArray("[General]\nPort=1\n"));
    CommunicationPortFile::write(4321);
    EXPECT_EQ(CommunicationPortFile::read(), 4321);
    EXPECT_FALSE(QFileInfo::exists(port + QStringLiteral(".lock")));
    EXPECT_FALSE(QFileInfo::exists(port + QStringLiteral(".XyZwVu")));
}

// Another program's values, read by a property-list reader other than ours.
TEST_F(SettingsFiles, ARewriteKeepsEveryValueTheFileHeld)
{
    // Picks values that a rewrite could easily lose or change: empty arrays and dictionaries at
    // several depths, a key with a slash, which QSettings takes as a group separator, an integer
    // beyond 32 bits, a negative one, a real, a date, binary data and escaped characters.
    const QByteArray agent = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>com.kovix.KovixQuorvelAgent</string>
	<key>ProgramArguments</key>
	<array>
		<string>/Applications/Kovix Quorvel.app/Contents/MacOS/Kovix Quorvel</string>
		<string>-background</string>
	</array>
	<key>KeepAlive</key>
	<dict/>
	<key>Sockets</key>
	<dict>
		<key>Listeners</key>
		<dict/>
		<key>Empty</key>
		<array/>
	</dict>
	<key>MachServices</key>
	<array>
		<dict/>
		<dict>
			<key>com.kovix.helper</key>
			<true/>
		</dict>
	</array>
	<key>a/b</key>
	<string>slash</string>
	<key>ThrottleInterval</key>
	<integer>-5</integer>
	<key>Big</key>
	<integer>1099511627776</integer>
	<key>Nice</key>
	<real>2.5</real>
	<key>Since</key>
	<date>2026-03-07T09:05:03Z</date>
	<key>Blob</key>
	<data>AAEC/w==</data>
	<key>Note</key>
	<string>d&#233;mon &amp; co</string>
	<key>RunAtLoad</key>
	<true/>
</dict>
</plist>
)";
    for (const StoreFile& file : storeFiles) {
        SCOPED_TRACE(file.name);
        // An untouched copy outside the store's reach, for the reader to compare the rewritten
        // file with.
        const QString original = root.filePath(QStringLiteral("original.plist"));
        writeFile(original, agent);
        writeFile(file.path(), agent);
        AppSetting store;
        (store.*file.write)(QStringLiteral("RunAtLoad"), false);

        // The script makes the same RunAtLoad change in the original and then demands equality,
        // which also catches keys that the rewrite added. It prints the keys whose values differ,
        // and that output appears when the exit code is 1.
        QProcess reader;
        reader.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import plistlib, sys\n"
                                     "old = plistlib.load(open(sys.argv[1], 'rb'))\n"
                                     "new = plistlib.load(open(sys.argv[2], 'rb'))\n"
                                     "old['RunAtLoad'] = False\n"
                                     "print(sorted(k for k in old if old.get(k) != new.get(k)))\n"
                                     "sys.exit(0 if old == new else 1)\n"),
                      original, file.path()});
        ASSERT_TRUE(reader.waitForFinished(10000));
        EXPECT_EQ(reader.exitCode(), 0)
            << reader.readAllStandardOutput().toStdString() << reader.readAllStandardError().toStdString();
    }
}
