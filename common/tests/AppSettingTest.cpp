/*
 * Tests the settings store against real files under the fixture's root: where they lie, how types
 * and nested keys are stored, what happens to damaged lists, and whether processes and threads
 * keep each other's writes. Damaged and binary inputs are built by the helpers here, with libplist
 * or byte by byte, and put in place before a store opens them. A separate tool program plays the
 * other process. Where a test makes a second store object, it checks what was written rather than
 * what the first object remembers.
 */
#include "SettingsFixture.h"

#include "PropertyListFormat.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <plist/plist.h>

#include <thread>
#include <vector>

namespace {

using AppSettingStore = SettingsFixture;

// Runs the settings tool in a process of its own and returns its trimmed output. A failure gives a
// text that no test expects; it must not be empty, because an empty answer is what a successful
// "set" gives.
QString runTool(const QStringList& arguments)
{
    QProcess tool;
    tool.start(QStringLiteral(KOVIX_SETTINGS_TOOL), arguments);
    if (!tool.waitForFinished(10000) || tool.exitCode() != 0)
        return QStringLiteral("<tool failed>");
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

} // namespace

TEST_F(AppSettingStore, FilesLieUnderTheRoot)
{
    EXPECT_EQ(AppSetting::instance()->filePath(),
              root.path() + "/Library/Application Support/Kovix/KovixQuorvel/com.kovix.KovixQuorvel.plist");
    AppSetting::instance()->setValueAgent(QStringLiteral("RunAtLoad"), true);
    // Opened by its full path, so the test fails if the agent's value went to any other file.
    QSettings agent(root.path() + "/Library/LaunchAgents/com.kovix.KovixQuorvelAgent.plist",
                    PropertyListFormat::format());
    EXPECT_EQ(agent.value(QStringLiteral("RunAtLoad")), QVariant(true));
}

TEST_F(AppSettingStore, MissingKeysGiveTheDefault)
{
    AppSetting* store = AppSetting::instance();
    EXPECT_FALSE(store->contains(QStringLiteral("Enable_Logs")));
    EXPECT_EQ(store->value(QStringLiteral("Language"), QStringLiteral("EN")).toString(),
              QStringLiteral("EN"));
    // An invalid QVariant as the default turns into false, 0 or an empty string, depending on the
    // conversion asked for.
    EXPECT_FALSE(store->value(QStringLiteral("Enable_Logs"), QVariant()).toBool());
    EXPECT_EQ(store->value(QStringLiteral("ABC/EcoTime"), QVariant()).toInt(), 0);
    EXPECT_TRUE(store->value(QStringLiteral("ABC/Mail1"), QVariant()).toString().isEmpty());
}

TEST_F(AppSettingStore, ValuesKeepTheirTypes)
{
    AppSetting* store = AppSetting::instance();
    store->setValue(QStringLiteral("Enable_Blink"), true);
    store->setValue(QStringLiteral("ABC/EcoTime"), 5);
    store->setValue(QStringLiteral("Negative"), -5);
    // 2 to the power of 40 does not fit into an int, so this value has to come back as a qlonglong
    // while the small numbers stay ints.
    store->setValue(QStringLiteral("Big"), qlonglong(1) << 40);
    store->setValue(QStringLiteral("Log_File"), QStringLiteral("/tmp/d\u00e9mon.log"));
    AppSetting::drop();

    AppSetting fresh;
    const struct
    {
        const char* key;
        QVariant expected;
    } cases[] = {
        {"Enable_Blink", QVariant(true)},
        {"ABC/EcoTime", QVariant(5)},
        {"Negative", QVariant(-5)},
        {"Big", QVariant(qlonglong(1) << 40)},
        {"Log_File", QVariant(QStringLiteral("/tmp/d\u00e9mon.log"))},
    };
    for (const auto& c : cases) {
        const QVariant value = fresh.value(QString::fromLatin1(c.key));
        EXPECT_EQ(value, c.expected) << c.key;
        // Compared separately, because QVariant treats an int 5 and a qlonglong 5 as equal.
        EXPECT_EQ(value.typeId(), c.expected.typeId()) << c.key;
    }
}

TEST_F(AppSettingStore, PerDriveKeysAreNestedDictionaries)
{
    AppSetting* store = AppSetting::instance();
    store->setValue(QStringLiteral("ABC/LEDStatus"), true);
    // Each slash opens a dictionary, so this key lies two levels deep. It is set after LEDStatus
    // but expected before it, since the keys are written in sorted order.
    store->setValue(QStringLiteral("ABC/Event_ButtonClicked/action"), 4);
    store->setValue(QStringLiteral("DEF/LEDStatus"), false);
    store->setValue(QStringLiteral("Enable_Login_Item"), true);

    EXPECT_EQ(fileBytes(store->filePath()), QByteArray(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>ABC</key>
	<dict>
		<key>Event_ButtonClicked</key>
		<dict>
			<key>action</key>
			<integer>4</integer>
		</dict>
		<key>LEDStatus</key>
		<true/>
	</dict>
	<key>DEF</key>
	<dict>
		<key>LEDStatus</key>
		<false/>
	</dict>
	<key>Enable_Login_Item</key>
	<true/>
</dict>
</plist>
)"));
    // A key that only leads to a dictionary is not a value itself, so the store does not contain
    // it.
    EXPECT_FALSE(store->contains(QStringLiteral("ABC")));
    EXPECT_TRUE(store->value(QStringLiteral("ABC/LEDStatus")).toBool());
    // The default is true here, so false can only come from the stored value.
    EXPECT_FALSE(store->value(QStringLiteral("DEF/LEDStatus"), true).toBool());
}

TEST_F(AppSettingStore, ReadsBinaryListsAndKeepsSlashesInKeys)
{
    plist_t root = plist_new_dict();
    plist_t drive = plist_new_dict();
    // As an unsigned number this is 18446744073709551613, which has the same 64 bits as -3. The
    // store has to read it as the signed value.
    plist_dict_set_item(drive, "EcoTime", plist_new_uint(uint64_t(-3)));
    plist_dict_set_item(drive, "Mail1", plist_new_string("a@b.c"));
    plist_dict_set_item(root, "XYZ", drive);
    plist_dict_set_item(root, "a/b", plist_new_bool(1));
    plist_dict_set_item(root, "100%25", plist_new_string("percent"));
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    // Frees the nested dictionary too, since the root took it over when it was inserted.
    plist_free(root);
    // QByteArray makes its own copy of the buffer, which is freed on the next line.
    writeFile(AppSetting::applicationFilePath(), QByteArray(bin, length));
    plist_to_bin_free(bin);

    AppSetting* store = AppSetting::instance();
    EXPECT_EQ(store->value(QStringLiteral("XYZ/EcoTime")), QVariant(-3));
    EXPECT_EQ(store->value(QStringLiteral("XYZ/Mail1")).toString(), QStringLiteral("a@b.c"));
    // A slash inside a key of the file would look like a nested one, so it is read as "%2F".
    EXPECT_TRUE(store->value(QStringLiteral("a%2Fb")).toBool());
    EXPECT_FALSE(store->contains(QStringLiteral("a/b")));
    // The percent sign has to be escaped as well, or the two could not be told apart: "100%25"
    // becomes "100", "%25" and "25", which is "100%2525".
    EXPECT_EQ(store->value(QStringLiteral("100%2525")).toString(), QStringLiteral("percent"));

    // Written back as XML, the odd keys come out as they went in.
    store->setValue(QStringLiteral("Enable_Blink"), true);
    const QByteArray xml = fileBytes(store->filePath());
    EXPECT_TRUE(xml.startsWith("<?xml"));
    EXPECT_TRUE(xml.contains("<key>a/b</key>"));
    EXPECT_TRUE(xml.contains("<key>100%25</key>"));
    EXPECT_TRUE(xml.contains("<integer>-3</integer>"));
}

namespace {

// A binary list whose only key holds a NUL: libplist itself would abort on it.
QByteArray binaryListWithNulInKey()
{
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "Enable_Blink", plist_new_bool(1));
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    plist_free(root);
    QByteArray bytes(bin, length);
    plist_to_bin_free(bin);
    // Both texts are 12 bytes long, so the offsets in the list stay right and only the key is bad.
    // The length is given because the literal would otherwise end at the NUL.
    bytes.replace("Enable_Blink", QByteArray("Enable\0Blink", 12));
    return bytes;
}

QByteArray bigEndian(quint64 value, int size)
{
    QByteArray bytes(size, '\0');
    // Filled from the last byte backwards, with the lowest eight bits taken each time: 258 in four
    // bytes gives 00 00 01 02.
    for (int i = size - 1; i >= 0; --i, value >>= 8)
        bytes[i] = char(value & 0xFF);
    return bytes;
}

// A binary list of the given objects, the first at the top, with four-byte offsets and
// references.
QByteArray binaryList(const QList<QByteArray>& objects)
{
    QByteArray list("bplist00");
    QByteArray table;
    for (const QByteArray& object : objects) {
        // The offset is noted before the object is added, so it points at the object's first byte.
        // The first one is 8, right behind the header.
        table += bigEndian(quint64(list.size()), 4);
        list += object;
    }
    const quint64 tableOffset = quint64(list.size());
    // The trailer has 32 bytes: six zeros, the two sizes of four, then the number of objects, the
    // index of the top object (0) and the offset of the table, in eight bytes each.
    return list + table + QByteArray(6, '\0') + QByteArray("\x04\x04") +
           bigEndian(quint64(objects.size()), 8) + bigEndian(0, 8) + bigEndian(tableOffset, 8);
}

// {"Enable_Blink": arrays nested `levels` deep around true}, each array holding `fanOut`
// references to the next level, which libplist copies once per reference.
QByteArray binaryNestedArrays(int levels, int fanOut)
{
    // Object 0 is the dictionary, which refers to its key as object 1 and its value as object 2.
    // The key's literal is split because the E after \x5C would be read as another hex digit.
    QList<QByteArray> objects{"\xD1" + bigEndian(1, 4) + bigEndian(2, 4), "\x5C"
                                                                          "Enable_Blink"};
    for (int level = 0; level < levels; ++level) {
        // The count shares a byte with the type and has only four bits, and 15 is reserved for
        // longer arrays, so fanOut may be 14 at most.
        QByteArray array(1, char(0xA0 | fanOut));
        // The array about to be added gets the index objects.size(), so the next level is one
        // higher. The first array is object 2 and refers to object 3; the last refers to the true
        // value added after the loop.
        for (int i = 0; i < fanOut; ++i)
            array += bigEndian(quint64(objects.size() + 1), 4);
        objects.append(array);
    }
    objects.append("\x09");
    return binaryList(objects);
}

QByteArray xmlNestedArrays(int levels)
{
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Enable_Blink</key>" +
           QByteArray("<array>").repeated(levels) + QByteArray("</array>").repeated(levels) +
           "</dict></plist>";
}

} // namespace

TEST_F(AppSettingStore, AnUnreadableFileReadsAsEmptyAndIsLeftAlone)
{
    // The complete list holds both keys that the loop looks up; its truncated copy must yield
    // neither.
    const QByteArray good = PropertyListFormat::write(
        {{QStringLiteral("Enable_Blink"), true}, {QStringLiteral("ABC/LEDStatus"), true}});
    // The last case is small on disk but not in memory: 22 levels with two references each make 25
    // objects, which unfold into 2 to the power of 22, or 4194304, copies of the innermost value.
    const struct
    {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"garbage", QByteArray("\x01\x02 not a property list \xff")},
        {"truncated XML", good.left(good.size() / 2)},
        {"truncated binary", QByteArray("bplist00\xd1\x01\x02", 11)},
        {"NUL inside a binary key", binaryListWithNulInKey()},
        {"array at the top",
         QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><array><true/></array></plist>")},
        // Each would exhaust the stack or the memory inside libplist.
        {"XML nested a hundred thousand deep", xmlNestedArrays(100000)},
        {"binary nested a hundred thousand deep", binaryNestedArrays(100000, 1)},
        {"binary unfolding into four million nodes", binaryNestedArrays(22, 2)},
    };
    for (const auto& c : cases) {
        writeFile(AppSetting::applicationFilePath(), c.bytes);
        AppSetting store;
        EXPECT_FALSE(store.contains(QStringLiteral("Enable_Blink"))) << c.name;
        EXPECT_EQ(store.value(QStringLiteral("ABC/LEDStatus"), QStringLiteral("default")).toString(),
                  QStringLiteral("default"))
            << c.name;
        // Reading alone must not change or move a damaged file; it is put aside only when
        // something is about to be written.
        EXPECT_EQ(fileBytes(store.filePath()), c.bytes) << c.name;
    }
}

TEST_F(AppSettingStore, TwoProcessesShareOneFile)
{
    AppSetting* store = AppSetting::instance();
    store->setValue(QStringLiteral("Enable_Logs"), false);
    EXPECT_EQ(runTool({"get", "Enable_Logs"}), QStringLiteral("false"));

    ASSERT_EQ(runTool({"set", "ABC/Mail1", "string", "someone@example.com"}), QString());
    // The store was opened before the tool wrote, so this passes only if reading a value notices
    // the changed file.
    EXPECT_EQ(store->value(QStringLiteral("ABC/Mail1")).toString(), QStringLiteral("someone@example.com"));
    ASSERT_EQ(runTool({"set", "Enable_Logs", "bool", "true"}), QString());
    EXPECT_TRUE(store->value(QStringLiteral("Enable_Logs")).toBool());

    // Our next write keeps what the other process wrote.
    store->setValue(QStringLiteral("Enable_Blink"), true);
    EXPECT_EQ(runTool({"get", "ABC/Mail1"}), QStringLiteral("someone@example.com"));
    EXPECT_EQ(runTool({"get", "Enable_Blink"}), QStringLiteral("true"));
}

TEST_F(AppSettingStore, EightThreadsLoseNoWrite)
{
    constexpr int Threads = 8;
    constexpr int KeysPerThread = 40;
    std::vector<AppSetting*> seen(Threads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        // The threads start without a store made beforehand, so they also compete to create the
        // shared instance.
        threads.emplace_back([t, &seen] {
            AppSetting* store = AppSetting::instance();
            // Each thread writes only its own slot of a vector that no longer grows, so no lock is
            // needed. The slots are read after the joins.
            seen[t] = store;
            for (int k = 0; k < KeysPerThread; ++k) {
                const QString key = QStringLiteral("T%1/Key%2").arg(t).arg(k);
                store->setValue(key, k);
                // No other thread writes this key, so anything but k means that a write was lost
                // or undone.
                if (store->value(key).toInt() != k)
                    ADD_FAILURE() << "read back " << key.toStdString();
                store->setValue(QStringLiteral("Shared"), t);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (AppSetting* store : seen)
        EXPECT_EQ(store, seen[0]);

    // All 8 * 40 = 320 keys have to be there: a writer that saved an outdated copy of the file
    // would have dropped some of them.
    AppSetting fresh;
    for (int t = 0; t < Threads; ++t) {
        for (int k = 0; k < KeysPerThread; ++k)
            EXPECT_EQ(fresh.value(QStringLiteral("T%1/Key%2").arg(t).arg(k)), QVariant(k)) << t << " " << k;
    }
    // Which thread wrote last is left to chance, so only the key's presence is checked.
    EXPECT_TRUE(fresh.contains(QStringLiteral("Shared")));
}
