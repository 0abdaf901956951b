/*
 * Checks the parser's rules, lookups and XML writer, largely on records built by hand rather than
 * loaded. A rule tests one key of a device; when the test fails, its target decides what is lost:
 * the whole device, reported as true, or a smaller part, wiped in place while false is returned.
 * These calls therefore change the device they are given, so their order on one device matters.
 * Later tests render records to text, read that text back, and replace or remove list entries by
 * identity.
 */
#include "CatalogueFile.h"
#include "DevicesXMLParser.h"

#include <gtest/gtest.h>

using Kovix::ChipXMLInfo;
using Kovix::DevicesXMLParser;
using Kovix::DeviceXMLInfo;
using Kovix::FirmXMLInfo;
using Kovix::XMLFilterElement;

namespace {

ChipXMLInfo chip(const QString& vendor, const QString& name, ChipXMLInfo::_XMLFirmTypeConnection connection,
                 QVector<FirmXMLInfo> firmwares = {})
{
    ChipXMLInfo c;
    c.vendor = vendor;
    c.name = name;
    c.connection = connection;
    c.firmwares = std::move(firmwares);
    return c;
}

// An empty value list turns a rule into a presence test: with `equal` true the key must be set,
// with false it must be unset. The list is cleared by hand so that nothing the constructor stored
// for the null text remains in it.
XMLFilterElement noValueRule(const QString& target, const QString& key, bool equal)
{
    XMLFilterElement rule(target, key, QString(), equal);
    rule.values.clear();
    return rule;
}

// The shared parser has an empty path and is never loaded here; tests fill its members or hand it
// records. GoogleTest builds a new fixture for each test, so changes do not carry over.
class DeviceFilters : public ::testing::Test
{
protected:
    DevicesXMLParser parser{QString()};
};

} // namespace

TEST_F(DeviceFilters, EmptiedOrAppendedRulesChangeNothingButTheFirst)
{
    // The first device fails the built-in vendor rule, and the second carries the id that the
    // second built-in rule names, so the count after a load shows which rules were evaluated.
    CatalogueFile file("<devices><device><devVendor>Other</devVendor></device>"
                       "<device><devVendor>Kovix</devVendor><idUSB>0x5A00</idUSB></device></devices>");
    DevicesXMLParser keepAll(file.path());
    // Clearing has to come before load(), which does the filtering. With no rule left, even a
    // record without a vendor is kept.
    keepAll.filters.clear();
    DeviceXMLInfo any;
    EXPECT_FALSE(keepAll.filterDevice(any));
    ASSERT_TRUE(keepAll.load());
    EXPECT_EQ(keepAll.devices.size(), 2);

    // A rule that would drop every device, appended after the built-in ones, is never evaluated.
    DevicesXMLParser appended(file.path());
    XMLFilterElement dropAll(QStringLiteral("devices|device"), QStringLiteral("devices|device|devVendor"),
                             QStringLiteral("nobody"), true);
    appended.addFilter(dropAll);
    ASSERT_TRUE(appended.load());
    // The vendor rule dropped the first device, and neither the id rule nor the appended one
    // touched the second. Had `dropAll` been evaluated, neither vendor would equal "nobody" and
    // the list would be empty.
    ASSERT_EQ(appended.devices.size(), 1);
    EXPECT_EQ(appended.devices[0].idUSB, 0x5A00);
}

TEST_F(DeviceFilters, TextKeyWithoutValueTestsPresence)
{
    const QString key = QStringLiteral("devices|device|marketingName");
    DeviceXMLInfo named;
    named.marketingName = QStringLiteral("duvo");
    DeviceXMLInfo unnamed;

    // Key and target are the same field, so a failed test costs the name, not the device. The
    // unnamed record fails, but its name is already empty and the result is false: false does not
    // mean that the rule passed.
    const XMLFilterElement mustHave = noValueRule(key, key, true);
    EXPECT_FALSE(parser.checkConditionOnDevice(named, mustHave));
    EXPECT_EQ(named.marketingName, QStringLiteral("duvo"));
    EXPECT_FALSE(parser.checkConditionOnDevice(unnamed, mustHave));

    // Now the name must be absent. The named record has one, so the test fails and the name is
    // wiped, which is why this comes after the checks that need it.
    const XMLFilterElement mustNotHave = noValueRule(key, key, false);
    EXPECT_FALSE(parser.checkConditionOnDevice(named, mustNotHave));
    EXPECT_TRUE(named.marketingName.isEmpty());
}

TEST_F(DeviceFilters, ChipKeysTestTheFirstChipOnly)
{
    const XMLFilterElement firewireOnly(QStringLiteral("devices|device|chips|chip"),
                                        QStringLiteral("devices|device|chips|chip|connection"),
                                        QStringLiteral("FW"), true);
    DeviceXMLInfo device;
    device.chips = {chip("Vessrel", "943", ChipXMLInfo::XMLFirmTypeFW),
                    chip("Asmedia", "1051", ChipXMLInfo::XMLFirmTypeUSB)};
    // The FW chip comes first and passes, so the USB chip behind it stays although it would fail
    // the same rule. After the swap below the USB chip is the one tested, fails and is removed.
    EXPECT_FALSE(parser.checkConditionOnDevice(device, firewireOnly));
    EXPECT_EQ(device.chips.size(), 2);

    std::swap(device.chips[0], device.chips[1]);
    EXPECT_FALSE(parser.checkConditionOnDevice(device, firewireOnly));
    ASSERT_EQ(device.chips.size(), 1);
    EXPECT_EQ(device.chips[0].name, QStringLiteral("943"));

    // The second chip matches the vendor, the first does not: the test fails and drops.
    const XMLFilterElement vendorRule(QStringLiteral("devices|device"),
                                      QStringLiteral("devices|device|chips|chip|vendor"),
                                      QStringLiteral("Vessrel"), true);
    DeviceXMLInfo twoChips;
    twoChips.chips = {chip("Asmedia", "1051", ChipXMLInfo::XMLFirmTypeUSB),
                      chip("Vessrel", "943", ChipXMLInfo::XMLFirmTypeFW)};
    EXPECT_TRUE(parser.checkConditionOnDevice(twoChips, vendorRule));

    // A device without chips gets no test.
    DeviceXMLInfo noChips;
    EXPECT_FALSE(parser.checkConditionOnDevice(noChips, vendorRule));
}

TEST_F(DeviceFilters, FirmwareKeysTestTheFirstEntryOfTheFirstChipThatHasOne)
{
    // The first chip has no firmware and is passed over, so the tested entry is old.bin with
    // version 1.0. Asking for 1.0 therefore passes and asking for 2.0 drops the device, even
    // though new.bin has version 2.0.
    DeviceXMLInfo device;
    device.chips = {chip("Vessrel", "943", ChipXMLInfo::XMLFirmTypeFW),
                    chip("Asmedia", "1153", ChipXMLInfo::XMLFirmTypeUSB,
                         {FirmXMLInfo(false, "old.bin", "1.0"), FirmXMLInfo(true, "new.bin", "2.0")})};
    const QString versionKey = QStringLiteral("devices|device|chips|chip|firmwares|firmware|version");
    EXPECT_FALSE(parser.checkConditionOnDevice(
        device, XMLFilterElement(QStringLiteral("devices|device"), versionKey, QStringLiteral("1.0"), true)));
    EXPECT_TRUE(parser.checkConditionOnDevice(
        device, XMLFilterElement(QStringLiteral("devices|device"), versionKey, QStringLiteral("2.0"), true)));

    // The failing entry is the one acted on.
    EXPECT_FALSE(parser.checkConditionOnDevice(
        device, XMLFilterElement(QStringLiteral("devices|device|chips|chip|firmwares|firmware"), versionKey,
                                 QStringLiteral("2.0"), true)));
    ASSERT_EQ(device.chips[1].firmwares.size(), 1);
    EXPECT_EQ(device.chips[1].firmwares[0].binaryPath, QStringLiteral("new.bin"));
}

TEST_F(DeviceFilters, TargetsActOnTheirField)
{
    // Each case gets its own device, since a failed rule changes it. Two chips with two and one
    // firmware entries let the checks tell an action on every entry from one on the first alone.
    const auto makeDevice = [] {
        DeviceXMLInfo device;
        device.idUSB = 0x5A04;
        device.isMultiInterface = true;
        device.iconName = QStringLiteral("icon");
        device.chips = {chip("Asmedia", "1153", ChipXMLInfo::XMLFirmTypeUSB,
                             {FirmXMLInfo(true, "a.bin", "1"), FirmXMLInfo(true, "b.bin", "2")}),
                        chip("Vessrel", "943", ChipXMLInfo::XMLFirmTypeFW, {FirmXMLInfo(true, "c.bin", "3")})};
        return device;
    };
    // Always fails: no device has this vendor.
    const auto failing = [](const char* target) {
        // The key sits at device level, so the test singles out no chip or firmware entry, and a
        // target below the device acts on all of them. A chip key differs: there just the chip
        // that failed is removed.
        return XMLFilterElement(QString::fromLatin1(target), QStringLiteral("devices|device|devVendor"),
                                QStringLiteral("nobody"), true);
    };
    const struct
    {
        const char* target;
        std::function<bool(const DeviceXMLInfo&)> check;
    } cases[] = {
        {"devices|device|iconName", [](const DeviceXMLInfo& d) { return d.iconName.isEmpty(); }},
        {"devices|device|idUSB", [](const DeviceXMLInfo& d) { return d.idUSB == 0; }},
        {"devices|device|isMultiInterface", [](const DeviceXMLInfo& d) { return !d.isMultiInterface; }},
        {"devices|device|chips", [](const DeviceXMLInfo& d) { return d.chips.isEmpty(); }},
        {"devices|device|chips|chip", [](const DeviceXMLInfo& d) { return d.chips.isEmpty(); }},
        {"devices|device|chips|chip|name",
         [](const DeviceXMLInfo& d) { return d.chips[0].name.isEmpty() && d.chips[1].name.isEmpty(); }},
        {"devices|device|chips|chip|connection",
         [](const DeviceXMLInfo& d) { return d.chips[0].connection == 0 && d.chips[1].connection == 0; }},
        {"devices|device|chips|chip|firmwares",
         [](const DeviceXMLInfo& d) {
             return d.chips[0].firmwares.isEmpty() && d.chips[1].firmwares.isEmpty();
         }},
        {"devices|device|chips|chip|firmwares|firmware",
         [](const DeviceXMLInfo& d) {
             return d.chips[0].firmwares.isEmpty() && d.chips[1].firmwares.isEmpty();
         }},
        {"devices|device|chips|chip|firmwares|firmware|binaryPath",
         [](const DeviceXMLInfo& d) {
             // Looks at b.bin, the second entry of the first chip, and at c.bin in the second
             // chip, so clearing just the first entry found would not be enough.
             return d.chips[0].firmwares[1].binaryPath.isEmpty() &&
                    d.chips[1].firmwares[0].binaryPath.isEmpty();
         }},
        {"devices|device|chips|chip|firmwares|firmware|is4k",
         [](const DeviceXMLInfo& d) {
             return !d.chips[0].firmwares[0].is4k && !d.chips[1].firmwares[0].is4k;
         }},
        {"devices|device|chips|chip|isResetable", [](const DeviceXMLInfo& d) { return d.chips.size() == 2; }},
        {"devices|device|unknown",
         [](const DeviceXMLInfo& d) { return d.iconName == QStringLiteral("icon"); }},
    };
    for (const auto& c : cases) {
        DeviceXMLInfo device = makeDevice();
        // The rule fails in each case, yet the result is false because the target is less than the
        // whole device. The same rule aimed at the device itself gives true, as the last check
        // shows.
        EXPECT_FALSE(parser.checkConditionOnDevice(device, failing(c.target))) << c.target;
        EXPECT_TRUE(c.check(device)) << c.target;
    }
    DeviceXMLInfo device = makeDevice();
    EXPECT_TRUE(parser.checkConditionOnDevice(device, failing("devices|device")));
}

TEST_F(DeviceFilters, IdAndFlagKeys)
{
    DeviceXMLInfo device;
    device.idUSB = 0x1A2B;
    device.forceATAforTHB = true;
    const QString target = QStringLiteral("devices|device");
    const QString idKey = QStringLiteral("devices|device|idUSB");
    // Rule values are read as hexadecimal, with or without the prefix and in either letter case,
    // so both spellings equal 0x1A2B. The text "zz" does not match this id, and the device is
    // dropped.
    EXPECT_FALSE(parser.checkConditionOnDevice(device, XMLFilterElement(target, idKey, "0x1a2b", true)));
    EXPECT_FALSE(parser.checkConditionOnDevice(device, XMLFilterElement(target, idKey, "1A2B", true)));
    EXPECT_TRUE(parser.checkConditionOnDevice(device, XMLFilterElement(target, idKey, "zz", true)));
    // A value above 16 bits is another number, not the id's low bits.
    EXPECT_TRUE(parser.checkConditionOnDevice(device, XMLFilterElement(target, idKey, "0x11A2B", true)));
    // With `equal` false the id must differ: 0x1A2B is the device's own id, so the device is
    // dropped, while 0x5A00 differs and keeps it.
    EXPECT_TRUE(parser.checkConditionOnDevice(device, XMLFilterElement(target, idKey, "0x1A2B", false)));
    EXPECT_FALSE(parser.checkConditionOnDevice(device, XMLFilterElement(target, idKey, "0x5A00", false)));
    // Without a value an id key asks whether the id is set: 0x1A2B counts as present, while idTHB,
    // left unset above, fails and drops the device.
    EXPECT_FALSE(parser.checkConditionOnDevice(device, noValueRule(target, idKey, true)));
    EXPECT_TRUE(parser.checkConditionOnDevice(
        device, noValueRule(target, QStringLiteral("devices|device|idTHB"), true)));

    // A flag key consults the flag.
    EXPECT_FALSE(
        parser.checkConditionOnDevice(device, noValueRule(target, "devices|device|forceATAforTHB", true)));
    EXPECT_TRUE(
        parser.checkConditionOnDevice(device, noValueRule(target, "devices|device|isMultiInterface", true)));
    // A flag key with a value, and an unknown key, give no test.
    EXPECT_FALSE(parser.checkConditionOnDevice(
        device, XMLFilterElement(target, "devices|device|isMultiInterface", "x", true)));
    EXPECT_FALSE(
        parser.checkConditionOnDevice(device, XMLFilterElement(target, "devices|device|other", "x", true)));
}

TEST_F(DeviceFilters, LookupsUseTheFirstDeviceWithTheId)
{
    // Both devices share id 0x5A04, but the second gets another name and loses its chips, so an
    // answer taken from it would show up as a wrong name or an empty chip result.
    DeviceXMLInfo first;
    first.idUSB = 0x5A04;
    first.marketingName = QStringLiteral("first");
    first.chips = {chip("Asmedia", "1153", ChipXMLInfo::XMLFirmTypeUSB,
                        {FirmXMLInfo(false, "plain.bin", "1.0"), FirmXMLInfo(true, "4k.bin", "1.1")}),
                   chip("Vessrel", "943", ChipXMLInfo::XMLFirmTypeFW)};
    first.chips[0].isResetable = true;
    DeviceXMLInfo second = first;
    second.marketingName = QStringLiteral("second");
    second.chips.clear();
    parser.devices = {first, second};

    const auto usb = ChipXMLInfo::XMLFirmTypeUSB;
    ASSERT_NE(parser.getDeviceInfo(0x5A04), nullptr);
    EXPECT_EQ(parser.getDeviceInfo(0x5A04)->marketingName, QStringLiteral("first"));
    EXPECT_EQ(parser.getDeviceInfo(0x9999), nullptr);
    EXPECT_EQ(parser.getGetVendorChip(0x5A04, usb), QStringLiteral("Asmedia1153"));
    EXPECT_EQ(parser.getGetChip(0x5A04, ChipXMLInfo::XMLFirmTypeFW), QStringLiteral("943"));
    EXPECT_TRUE(parser.getGetChip(0x5A04, ChipXMLInfo::XMLFirmTypePCI).isEmpty());
    // Connection, chip name and 4k flag together choose the entry: true passes over plain.bin and
    // gives 4k.bin. The 943 chip is found but has no firmware, so its binary name is empty.
    EXPECT_EQ(parser.getBinaryName(0x5A04, usb, "1153", true), QStringLiteral("4k.bin"));
    EXPECT_EQ(parser.getBinaryName(0x5A04, usb, "1153", false), QStringLiteral("plain.bin"));
    EXPECT_TRUE(parser.getBinaryName(0x5A04, ChipXMLInfo::XMLFirmTypeFW, "943", true).isEmpty());
    EXPECT_TRUE(parser.isDeviceResetable(0x5A04, usb, "1153"));
    // 1153 exists, but as a USB chip; name and connection have to match on the same chip.
    EXPECT_FALSE(parser.isDeviceResetable(0x5A04, ChipXMLInfo::XMLFirmTypeFW, "1153"));
    // The version picks the entry and that entry's flag is the answer: 1.1 is the 4k one, 1.0 is
    // not. An id that no device has also gives false.
    EXPECT_TRUE(parser.is4KMode(0x5A04, usb, "1153", "1.1"));
    EXPECT_FALSE(parser.is4KMode(0x5A04, usb, "1153", "1.0"));
    EXPECT_FALSE(parser.is4KMode(0x5A05, usb, "1153", "1.1"));
    EXPECT_FALSE(parser.exportToXMLFile(QStringLiteral("/tmp/never-written.xml")));
}

TEST_F(DeviceFilters, WriterRendersWhatIsSet)
{
    EXPECT_EQ(parser.displayListDevice(), QStringLiteral("<devices>\n</devices>\n"));
    parser.version = QStringLiteral("2.0");
    EXPECT_EQ(parser.displayListDevice(), QStringLiteral("<devices version='2.0'>\n</devices>\n"));

    DeviceXMLInfo vendorOnly;
    vendorOnly.devVendor = QStringLiteral("Kovix");
    DeviceXMLInfo full;
    // Ids are written as four lower-case hexadecimal digits, so 0xAB becomes 0x00ab. Unset ids,
    // empty texts, false flags and empty chip lists produce no element, which is why the first
    // device shows just its vendor.
    full.idUSB = 0xAB;
    full.marketingName = QStringLiteral("A&B");
    full.isMultiInterface = true;
    full.chips = {
        chip("Asmedia", "1153", ChipXMLInfo::XMLFirmTypeTDB, {FirmXMLInfo(true, QString(), QString())})};
    parser.devices = {vendorOnly, full};
    EXPECT_EQ(parser.displayListDevice(), QStringLiteral("<devices version='2.0'>\n"
                                                         "\t<device>\n"
                                                         "\t\t<devVendor>Kovix</devVendor>\n"
                                                         "\t</device>\n"
                                                         "\t<device>\n"
                                                         "\t\t<idUSB>0x00ab</idUSB>\n"
                                                         "\t\t<marketingName>A&B</marketingName>\n"
                                                         "\t\t<isMultiInterface/>\n"
                                                         "\t\t<chips>\n"
                                                         "\t\t\t<chip>\n"
                                                         "\t\t\t\t<vendor>Asmedia</vendor>\n"
                                                         "\t\t\t\t<name>1153</name>\n"
                                                         "\t\t\t\t<connection>TDB</connection>\n"
                                                         "\t\t\t\t<firmwares>\n"
                                                         "\t\t\t\t\t<firmware>\n"
                                                         "\t\t\t\t\t\t<is4k/>\n"
                                                         "\t\t\t\t\t</firmware>\n"
                                                         "\t\t\t\t</firmwares>\n"
                                                         "\t\t\t</chip>\n"
                                                         "\t\t</chips>\n"
                                                         "\t</device>\n"
                                                         "</devices>\n"));
}

// Records are compared through their rendered text, so the check covers what the writer puts out.
// Reading back depends on the sample's texts needing no escaping, and on the vendor being written
// too, since the built-in rule filters the second load as well.
TEST_F(DeviceFilters, RenderedSampleCatalogueReadsBackIntoTheSameRecords)
{
    DevicesXMLParser sample(QStringLiteral(KOVIX_SAMPLE_CATALOGUE_PATH));
    ASSERT_TRUE(sample.load());
    // The rendered text carries no XML declaration, and XML without one is read as UTF-8, hence
    // toUtf8().
    CatalogueFile rendered(sample.displayListDevice().toUtf8());
    DevicesXMLParser reread(rendered.path());
    ASSERT_TRUE(reread.load());
    EXPECT_EQ(reread.displayListDevice(), sample.displayListDevice());
    EXPECT_EQ(reread.getVersion(), sample.getVersion());
}

TEST(DeviceXMLRecords, ReplaceAndRemoveActOnTheVeryEntry)
{
    DeviceXMLInfo device;
    device.chips = {chip("A", "1", ChipXMLInfo::XMLFirmTypeUSB), chip("B", "2", ChipXMLInfo::XMLFirmTypeFW)};
    // Equal in content but stored at another address. Entries are found by address, so passing
    // this copy removes nothing.
    const ChipXMLInfo equalCopy = device.chips[1];
    device.removeThisChip(equalCopy);
    ASSERT_EQ(device.chips.size(), 2);

    ChipXMLInfo replacement = chip("C", "3", ChipXMLInfo::XMLFirmTypePCI);
    device.replaceChip(device.chips.at(0), replacement);
    EXPECT_EQ(device.chips[0].vendor, QStringLiteral("C"));
    device.removeThisChip(device.chips.at(1));
    ASSERT_EQ(device.chips.size(), 1);

    // The reference points into the chip list and holds as long as that list is left alone; what
    // follows alters just the firmware list inside the chip.
    ChipXMLInfo& c = device.chips[0];
    c.firmwares = {FirmXMLInfo(false, "a", "1"), FirmXMLInfo(false, "b", "2")};
    c.replaceFirm(c.firmwares.at(1), FirmXMLInfo(true, "z", "9"));
    EXPECT_TRUE(c.firmwares[1].is4k);
    // The temporary matches entry 0 in each field, yet it is another object, so both entries stay.
    // Passing at(0) next removes "a" and leaves the replacement "z".
    c.removeThisFirm(FirmXMLInfo(false, "a", "1"));
    EXPECT_EQ(c.firmwares.size(), 2);
    c.removeThisFirm(c.firmwares.at(0));
    ASSERT_EQ(c.firmwares.size(), 1);
    EXPECT_EQ(c.firmwares[0].binaryPath, QStringLiteral("z"));
}
