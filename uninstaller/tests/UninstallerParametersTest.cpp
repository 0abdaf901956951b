/*
 * Checks how the uninstaller's parameter list is loaded, verified against digests and turned into
 * entries. Most tests build a TestBundle, write scripts and a list, take the digests last, and
 * then load a fresh UninstallerParameters; the order matters, because a digest taken earlier would
 * no longer match. Entries are then read through items(), checkedItems() and files(). A
 * BoxAnswerer stands by wherever a warning may or must not appear, since checking an entry can
 * wait for an answer.
 */
#include "UninstallerParameters.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTranslator>

#include <plist/plist.h>

#include <cstdlib>

namespace {

// The smallest list the tests load with success; the loading rules take keys out of it one at a
// time.
QVariantMap baseParams(const QVariantList& items)
{
    return {{"WelcomeTitle", "Welcome"}, {"EndText", "Done"}, {"EndTitle", "End"}, {"Items", items}};
}

// Reduces entries to their labels in list order, so that results of different
// UninstallerParameters objects can be compared by value.
QStringList labels(const QList<UninstallerParametersEntry*>& entries)
{
    QStringList names;
    for (const UninstallerParametersEntry* entry : entries)
        names.append(entry->label());
    return names;
}

TEST(UninstallerParametersTest, ShippedBundleLoadsWithTheBuiltInDigests)
{
    TestBundle shipped;
    shipped.copyShipped();
    UninstallerParameters parameters(shipped.bundle(), UninstallerParameters::builtInDigests());
    // With no answers to give, it would record an unexpected box and dismiss it, so the test fails
    // on the expectation below instead of hanging.
    BoxAnswerer answerer({});
    ASSERT_TRUE(parameters.loadParameters());
    EXPECT_TRUE(answerer.shown.isEmpty());

    // The text is the name of a resource and not its content; with the code "en" it is
    // enWelcome.rtf.
    EXPECT_EQ(parameters.welcomeText(), PreferredLanguageCode() + "Welcome.rtf");
    EXPECT_EQ(parameters.welcomeTitle(), "Welcome to the Kovix Quorvel Uninstaller");
    EXPECT_EQ(parameters.endTitle(), "Uninstall Complete");
    EXPECT_EQ(parameters.windowTitle(), "Kovix Quorvel Uninstaller");
    EXPECT_FALSE(parameters.backgroundImage().isNull());
    EXPECT_TRUE(parameters.plistContent().contains("Items"));

    const QList<UninstallerParametersEntry*> items = parameters.items();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0]->script(), "sample_script_app");
    EXPECT_TRUE(items[0]->required());
    EXPECT_FALSE(items[0]->notRequired());
    EXPECT_TRUE(items[1]->needsReboot());
    EXPECT_TRUE(items[2]->displayWarning());
    EXPECT_FALSE(items[2]->checked());
    EXPECT_FALSE(items[2]->warningText().isEmpty());
    // The lists hold pointers, so this also shows that checkedItems() hands out the same entries
    // as items() and not copies.
    EXPECT_EQ(parameters.checkedItems(), (QList<UninstallerParametersEntry*>{items[0], items[1]}));
    EXPECT_TRUE(parameters.requiresPrivileges());
    EXPECT_TRUE(parameters.needsReboot());

    // files() is a tree for the outline: one map per item with its label and a "files" list, in
    // which each path is again a map with a "label".
    const QVariantList files = parameters.files();
    ASSERT_EQ(files.size(), 3);
    const QVariantMap kext = files[1].toMap();
    EXPECT_EQ(kext.value("label"), items[1]->label());
    ASSERT_EQ(kext.value("files").toList().size(), 2);
    EXPECT_EQ(kext.value("files").toList()[0].toMap(), (QVariantMap{{"label", items[1]->files()[0]}}));
}

TEST(UninstallerParametersTest, AnyChangedByteOfAShippedFileFailsTheLoad)
{
    TestBundle shipped;
    shipped.copyShipped();
    for (const QString name :
         {"params.plist", "sample_script_app.sh", "sample_script_kext.sh", "sample_script_pref.sh"}) {
        const QByteArray original = shipped.read(name);
        ASSERT_FALSE(original.isEmpty()) << name.toStdString();
        // First, middle and last byte: for a file of 100 bytes the offsets are 0, 50 and 99.
        for (qsizetype offset : {qsizetype(0), original.size() / 2, original.size() - 1}) {
            QByteArray changed = original;
            // Flips the lowest bit, so the byte is sure to differ while the length stays the same;
            // 0x61 becomes 0x60.
            changed[offset] = char(changed[offset] ^ 0x01);
            // The executable flag is set again, so the contents are the only difference from the
            // shipped script.
            shipped.write(name, changed, name.endsWith(".sh"));
            UninstallerParameters parameters(shipped.bundle(), UninstallerParameters::builtInDigests());
            EXPECT_FALSE(parameters.loadParameters()) << name.toStdString() << " byte " << offset;
        }
        // Puts the file back before the next one is tried, so each failure comes from a single
        // changed file.
        shipped.write(name, original, name.endsWith(".sh"));
    }
    // Loads once more from the restored files, which shows that the failures above came from the
    // changed bytes and not from rewriting the files.
    UninstallerParameters restored(shipped.bundle(), UninstallerParameters::builtInDigests());
    EXPECT_TRUE(restored.loadParameters());
}

TEST(UninstallerParametersTest, BinaryListReadsLikeTheXmlOne)
{
    TestBundle bundle;
    bundle.copyShipped();
    // Digests are taken from the bundle here, not from the built-in table, because the list is
    // about to be replaced by different bytes.
    UninstallerParameters fromXml(bundle.bundle(), bundle.digests());
    ASSERT_TRUE(fromXml.loadParameters());

    const QByteArray xml = bundle.read("params.plist");
    plist_t root = nullptr;
    plist_from_xml(xml.constData(), uint32_t(xml.size()), &root);
    ASSERT_NE(root, nullptr);
    char* binary = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &binary, &length);
    plist_free(root);
    // QByteArray copies the buffer, so the one allocated by plist_to_bin can be freed right after;
    // the tree was no longer needed once it had been converted.
    bundle.write("params.plist", QByteArray(binary, length));
    std::free(binary);

    // The binary bytes have another digest, so the digests are taken again.
    UninstallerParameters fromBinary(bundle.bundle(), bundle.digests());
    ASSERT_TRUE(fromBinary.loadParameters());
    EXPECT_EQ(fromBinary.plistContent(), fromXml.plistContent());
    EXPECT_EQ(labels(fromBinary.items()), labels(fromXml.items()));
    EXPECT_EQ(fromBinary.files(), fromXml.files());
}

TEST(UninstallerParametersTest, LoadingRules)
{
    // Each row changes one thing in an intact bundle. In the last row the digest put in for b is
    // the one MD5FromFile gives for a missing file, so the digests agree and the load has to fail
    // because the script itself is absent.
    const struct
    {
        const char* name;
        // Runs before the digests are taken and may edit the files, the list or both; null leaves
        // the bundle intact.
        std::function<void(TestBundle&, QVariantMap&)> change;
        // Applied to the digests taken from the bundle.
        std::function<void(UninstallerParameters::Digests&)> changeDigests;
        bool loads;
        // Labels expected in items() whatever the result: a list without WelcomeTitle fails to
        // load, yet both of its items have been read.
        QStringList kept;
    } cases[] = {
        {"intact", nullptr, nullptr, true, {"A", "B"}},
        {"no list", [](TestBundle& b, QVariantMap&) { b.remove("params.plist"); }, nullptr, false, {}},
        {"not a property list",
         [](TestBundle& b, QVariantMap&) { b.write("params.plist", "<plist><dict><key>"); },
         nullptr,
         false,
         {}},
        {"array at the top",
         [](TestBundle& b, QVariantMap&) {
             b.write("params.plist", "<plist version=\"1.0\"><array><string>x</string></array></plist>");
         },
         nullptr,
         false,
         {}},
        {"no WelcomeTitle",
         [](TestBundle&, QVariantMap& p) { p.remove("WelcomeTitle"); },
         nullptr,
         false,
         {"A", "B"}},
        {"no EndText", [](TestBundle&, QVariantMap& p) { p.remove("EndText"); }, nullptr, false, {"A", "B"}},
        {"empty EndTitle is set",
         [](TestBundle&, QVariantMap& p) { p.insert("EndTitle", ""); },
         nullptr,
         true,
         {"A", "B"}},
        {"EndTitle not a string",
         [](TestBundle&, QVariantMap& p) { p.insert("EndTitle", 7); },
         nullptr,
         false,
         {"A", "B"}},
        {"no Items", [](TestBundle&, QVariantMap& p) { p.remove("Items"); }, nullptr, true, {}},
        {"items without label or script are dropped unchecked",
         [](TestBundle&, QVariantMap& p) {
             // Five items go in and two stay. A missing script, an empty script and an empty label
             // each drop the item, and the rest keep their order.
             p.insert("Items", QVariantList{Item("A", "a"), Item("No script", QString()),
                                            Item("Empty script", ""), Item("", "b"), Item("B", "b")});
         },
         nullptr,
         true,
         {"A", "B"}},
        {"script name without a digest",
         [](TestBundle& b, QVariantMap& p) {
             // The script does exist on disk, so after its digest is taken out the missing digest
             // is the one thing left to fail on.
             b.writeScript("other", 0);
             p.insert("Items", QVariantList{Item("A", "a"), Item("Other", "other")});
         },
         [](UninstallerParameters::Digests& d) { d.remove("other"); },
         false,
         {"A", "Other"}},
        {"script file missing",
         [](TestBundle& b, QVariantMap&) { b.remove("b.sh"); },
         [](UninstallerParameters::Digests& d) { d.insert("b", "d41d8cd98f00b204e9800998ecf8427e"); },
         false,
         {"A", "B"}},
    };
    for (const auto& c : cases) {
        TestBundle bundle;
        bundle.writeScript("a", 0);
        bundle.writeScript("b", 0);
        // B starts unchecked and is still expected among the kept items, so being checked plays no
        // part in what is kept.
        QVariantMap params = baseParams({Item("A", "a"), Item("B", "b", false)});
        bundle.writeParams(params);
        if (c.change) {
            c.change(bundle, params);
            // Writes the edited map only over a list that PlistXml produced. A removed file reads
            // as empty and the hand-written ones begin with "<plist", so those rows keep the file
            // they set up.
            if (bundle.read("params.plist").startsWith("<?xml"))
                bundle.writeParams(params);
        }
        // Taken after the last write, so a digest can disagree only where a row changes it on
        // purpose.
        UninstallerParameters::Digests digests = bundle.digests();
        if (c.changeDigests)
            c.changeDigests(digests);
        UninstallerParameters parameters(bundle.bundle(), digests);
        EXPECT_EQ(parameters.loadParameters(), c.loads) << c.name;
        EXPECT_EQ(labels(parameters.items()), c.kept) << c.name;
        // The file tree follows the kept items one to one, even after a failed load.
        EXPECT_EQ(parameters.files().size(), c.kept.size()) << c.name;
    }
}

TEST(UninstallerParametersTest, RequiredItemsAreCheckedAndWarningsAskOnlyWhenChecking)
{
    TestBundle bundle;
    bundle.writeScript("a", 0);
    // Marked unchecked in the list, so the check mark expected below can come only from the
    // required flag.
    QVariantMap required = Item("Required", "a", false);
    required.insert("ItemFlagRequired", true);
    QVariantMap warnedChecked = Item("Warned checked", "a", true);
    warnedChecked.insert("ItemFlagWarning", true);
    QVariantMap warnedUnchecked = Item("Warned", "a", false);
    warnedUnchecked.insert("ItemFlagWarning", true);
    warnedUnchecked.insert("ItemWarningTitle", "Sure?");
    warnedUnchecked.insert("ItemWarningText", "Settings go.");
    bundle.writeParams(baseParams({required, warnedChecked, warnedUnchecked}));

    UninstallerParameters parameters(bundle.bundle(), bundle.digests());
    // The answers are for the two setChecked(true) calls further down. If loading asked anything,
    // the first answer would be used up and shown would not be empty.
    BoxAnswerer answerer({"Cancel", "OK"});
    ASSERT_TRUE(parameters.loadParameters());
    EXPECT_TRUE(answerer.shown.isEmpty());
    const QList<UninstallerParametersEntry*> items = parameters.items();
    EXPECT_TRUE(items[0]->checked());
    EXPECT_FALSE(items[0]->notRequired());
    EXPECT_TRUE(items[1]->checked());
    EXPECT_TRUE(items[2]->notRequired());

    UninstallerParametersEntry* warned = items[2];
    int changes = 0;
    // Counts signals, to tell a refused change from one that was made and then taken back.
    QObject::connect(warned, &UninstallerParametersEntry::checkedChanged, [&] { ++changes; });
    // Returns after the box is answered. The first answer is Cancel: the entry stays unchecked and
    // no signal is sent; the second call gets OK.
    warned->setChecked(true);
    EXPECT_FALSE(warned->checked());
    EXPECT_EQ(changes, 0);
    warned->setChecked(true);
    EXPECT_TRUE(warned->checked());
    EXPECT_EQ(changes, 1);
    ASSERT_EQ(answerer.shown.size(), 2);
    // The warning title is the main text of the box and the warning text its smaller informative
    // part.
    EXPECT_EQ(answerer.shown[0].text, "Sure?");
    EXPECT_EQ(answerer.shown[0].informativeText, "Settings go.");
    EXPECT_EQ(answerer.shown[0].buttons, (QStringList{"OK", "Cancel"}));
    EXPECT_EQ(answerer.shown[0].modality, Qt::ApplicationModal);

    // Taking the check mark away asks nothing, so the number of boxes stays at two.
    warned->setChecked(false);
    EXPECT_FALSE(warned->checked());
    EXPECT_EQ(answerer.shown.size(), 2);
}

TEST(UninstallerParametersTest, RequiredItemWithAWarningAsksWhileLoading)
{
    TestBundle bundle;
    bundle.writeScript("a", 0);
    // Unchecked in the list but required, so loading has to switch it on, and that is the step
    // that triggers the warning. An item listed as checked loads without a question, as the test
    // above shows.
    QVariantMap item = Item("Required", "a", false);
    item.insert("ItemFlagRequired", true);
    item.insert("ItemFlagWarning", true);
    item.insert("ItemWarningTitle", "Sure?");
    bundle.writeParams(baseParams({item}));
    for (const bool confirm : {true, false}) {
        // A new object for each answer, since the question is put during loading.
        UninstallerParameters parameters(bundle.bundle(), bundle.digests());
        BoxAnswerer answerer({confirm ? "OK" : "Cancel"});
        // Cancel does not fail the load; it only leaves the item unchecked.
        ASSERT_TRUE(parameters.loadParameters());
        ASSERT_EQ(answerer.shown.size(), 1);
        EXPECT_EQ(answerer.shown[0].text, "Sure?");
        // The answer decides, required or not.
        EXPECT_EQ(parameters.items()[0]->checked(), confirm);
        EXPECT_FALSE(parameters.items()[0]->notRequired());
    }
}

// The application's localisation tables, with the English text as key.
class Translations : public QTranslator
{
public:
    // Installed for as long as the object lives, so a test gets its translations by declaring one
    // and later tests do not see them.
    explicit Translations(const QMap<QString, QString>& table) : m_table(table)
    {
        QCoreApplication::installTranslator(this);
    }
    ~Translations() override { QCoreApplication::removeTranslator(this); }

    // A translator without a loaded file counts as empty in the base class; here the table takes
    // the place of the file.
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char*, int) const override
    {
        // A null string means "not translated", and Qt then falls back to the source text. That
        // covers other contexts as well as keys missing from the table.
        return qstrcmp(context, "Localizable") == 0 ? m_table.value(source) : QString();
    }

private:
    QMap<QString, QString> m_table;
};

TEST(UninstallerParametersTest, OnlyTheWarningTextsAreTranslated)
{
    TestBundle bundle;
    bundle.writeScript("a", 0);
    QVariantMap item = Item("Settings", "a", false);
    item.insert("ItemWarningTitle", "Sure?");
    item.insert("ItemWarningText", "Settings go.");
    bundle.writeParams(baseParams({item}));
    // "Settings" and "End" are in the table on purpose: their coming back in English shows that
    // label and end title are not looked up, and not that an entry was missing.
    Translations translations({{"Sure?", "Sicher?"},
                               {"Settings go.", "Die Einstellungen gehen."},
                               {"Settings", "Einstellungen"},
                               {"End", "Ende"}});
    UninstallerParameters parameters(bundle.bundle(), bundle.digests());
    ASSERT_TRUE(parameters.loadParameters());
    const UninstallerParametersEntry* entry = parameters.items()[0];
    EXPECT_EQ(entry->warningTitle(), "Sicher?");
    EXPECT_EQ(entry->warningText(), "Die Einstellungen gehen.");
    EXPECT_EQ(entry->label(), "Settings");
    EXPECT_EQ(parameters.endTitle(), "End");
}

TEST(UninstallerParametersTest, CheckedQueriesFollowOnlyCheckedItemsInOrder)
{
    TestBundle bundle;
    bundle.writeScript("a", 0);
    // Sits between two checked items and is the only one with the two flags, so both queries
    // depend on its check mark alone.
    QVariantMap privileged = Item("Privileged", "a", false);
    privileged.insert("ItemFlagPrivileges", true);
    privileged.insert("ItemFlagReboot", true);
    bundle.writeParams(baseParams({Item("First", "a"), privileged, Item("Third", "a")}));
    UninstallerParameters parameters(bundle.bundle(), bundle.digests());
    ASSERT_TRUE(parameters.loadParameters());
    EXPECT_EQ(labels(parameters.checkedItems()), (QStringList{"First", "Third"}));
    EXPECT_FALSE(parameters.requiresPrivileges());
    EXPECT_FALSE(parameters.needsReboot());
    // One files node per kept item, with no paths here.
    EXPECT_EQ(parameters.files()[0].toMap(), (QVariantMap{{"label", "First"}, {"files", QVariantList()}}));

    // The item has no warning flag, so no box needs answering. It then appears second in
    // checkedItems(): the order is that of the list, not the order of checking.
    parameters.items()[1]->setChecked(true);
    EXPECT_EQ(labels(parameters.checkedItems()), (QStringList{"First", "Privileged", "Third"}));
    EXPECT_TRUE(parameters.requiresPrivileges());
    EXPECT_TRUE(parameters.needsReboot());
}

TEST(UninstallerParametersTest, DigestOfAFile)
{
    TestBundle bundle;
    bundle.write("abc", "abc");
    // The well-known MD5 test value for "abc", in lower-case hexadecimal as the digest tables use
    // it.
    EXPECT_EQ(UninstallerParameters::MD5FromFile(bundle.path() + "/abc"), "900150983cd24fb0d6963f7d28e17f72");
    // Unreadable counts as empty.
    EXPECT_EQ(UninstallerParameters::MD5FromFile(bundle.path() + "/missing"),
              "d41d8cd98f00b204e9800998ecf8427e");
}

} // namespace
