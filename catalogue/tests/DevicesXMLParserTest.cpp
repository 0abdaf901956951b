/*
 * Writes small catalogues to temporary files, loads them and checks the records, the version and
 * the result of load(). Input is often built in layers: device children get a vendor that the
 * built-in rule keeps, then a root element, and the finished text goes through a new parser whose
 * devices are returned. Tests of a bad path, a repeated load or a copy hold a parser of their own,
 * and the last test reads the sample catalogue.
 */
#include "DevicesXMLParser.h"
#include "CatalogueFile.h"

#include <QDir>
#include <gtest/gtest.h>

using Kovix::ChipXMLInfo;
using Kovix::DevicesXMLParser;
using Kovix::DeviceXMLInfo;

namespace {

// The root has no version attribute, so tests of the version or of several device lists spell out
// their own.
QByteArray wrap(const QByteArray& body)
{
    return "<?xml version=\"1.0\"?>\n<devices>\n" + body + "\n</devices>\n";
}

// The vendor is included because the built-in rule would drop the device without it, leaving a
// test no record to look at.
QByteArray kovixDevice(const QByteArray& children)
{
    return "<device><devVendor>Kovix</devVendor>" + children + "</device>";
}

// Loads `content` through a fresh parser; `ok` receives load()'s result.
QVector<DeviceXMLInfo> loadDevices(const QByteArray& content, bool* ok = nullptr, QString* version = nullptr)
{
    // This object has to outlive load(), since the temporary folder goes with it. The list is
    // returned by value, so it stays usable after parser and file are gone.
    CatalogueFile file(content);
    DevicesXMLParser parser(file.path());
    const bool loaded = parser.load();
    if (ok)
        *ok = loaded;
    if (version)
        *version = parser.getVersion();
    return parser.devices;
}

} // namespace

TEST(DevicesXMLParser, MissingOrUnopenableFileGivesFalse)
{
    DevicesXMLParser missing(QStringLiteral("/nonexistent/devices.xml"));
    EXPECT_FALSE(missing.load());
    EXPECT_TRUE(missing.devices.isEmpty());

    // A folder exists but cannot be read as a file.
    QTemporaryDir dir;
    DevicesXMLParser folder(dir.path());
    EXPECT_FALSE(folder.load());
    EXPECT_TRUE(folder.devices.isEmpty());
}

TEST(DevicesXMLParser, KeepsOnlyTheMakersDevicesInFileOrder)
{
    // The vendor is compared exactly: another letter case, a leading space, a missing vendor and
    // an empty device element each cost the device. Of the ids 1, 2, 3, 4 and 6 that leaves 1 and
    // 6.
    bool ok = false;
    QString version;
    const auto devices = loadDevices("<devices version=\"2.0\">"
                                     "<device><devVendor>Kovix</devVendor><idUSB>0x1</idUSB></device>"
                                     "<device><devVendor>kovix</devVendor><idUSB>0x2</idUSB></device>"
                                     "<device><devVendor> Kovix</devVendor><idUSB>0x3</idUSB></device>"
                                     "<device><idUSB>0x4</idUSB></device>"
                                     "<device/>"
                                     "<device><devVendor>Kovix</devVendor><idUSB>0x6</idUSB></device>"
                                     "</devices>",
                                     &ok, &version);
    EXPECT_TRUE(ok);
    EXPECT_EQ(version, QStringLiteral("2.0"));
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[0].idUSB, 1);
    EXPECT_EQ(devices[1].idUSB, 6);
}

TEST(DevicesXMLParser, VersionIsEmptyWithoutOrWithAnEmptyAttribute)
{
    for (const QByteArray& root : {QByteArray("<devices>"), QByteArray("<devices version=\"\">")}) {
        bool ok = false;
        // Starts as a non-empty text so that a version left unwritten would fail the check below.
        QString version = QStringLiteral("unset");
        loadDevices(root + kovixDevice("") + "</devices>", &ok, &version);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(version.isEmpty()) << root.constData();
    }
}

TEST(DevicesXMLParser, ReadsIdsAsHexadecimalKeepingTheLow16Bits)
{
    // Text is read as hexadecimal, with or without the prefix, in either letter case and with
    // blanks around it. Text that is no number gives 0 and the device is still kept. 0x12345 needs
    // more than 16 bits, and its low 16 are 0x2345.
    const struct
    {
        const char* text;
        quint16 expected;
    } cases[] = {{"0x1a2B", 0x1A2B},  {"1A2B", 0x1A2B}, {"0X1A2B", 0x1A2B}, {"zz", 0}, {"", 0},
                 {"0x12345", 0x2345}, {" 0x10 ", 0x10}};
    for (const auto& c : cases) {
        const QByteArray text(c.text);
        const auto devices = loadDevices(wrap(kovixDevice("<idUSB>" + text + "</idUSB><idTHB>" + text +
                                                          "</idTHB><idPCI>" + text + "</idPCI>")));
        ASSERT_EQ(devices.size(), 1) << c.text;
        EXPECT_EQ(devices[0].idUSB, c.expected) << c.text;
        EXPECT_EQ(devices[0].idTHB, c.expected) << c.text;
        EXPECT_EQ(devices[0].idPCI, c.expected) << c.text;
    }
}

TEST(DevicesXMLParser, FlagsAreSetByPresenceWhateverTheirContent)
{
    // An empty pair of tags and even the text "no" set the flag, so a flag is turned off by
    // leaving its element out.
    for (const QByteArray& flag :
         {QByteArray("<forceATAforTHB/>"), QByteArray("<forceATAforTHB></forceATAforTHB>"),
          QByteArray("<forceATAforTHB>no</forceATAforTHB>")}) {
        const auto devices = loadDevices(wrap(kovixDevice(flag)));
        ASSERT_EQ(devices.size(), 1);
        EXPECT_TRUE(devices[0].forceATAforTHB) << flag.constData();
        EXPECT_FALSE(devices[0].isMultiInterface);
    }
    const auto devices =
        loadDevices(wrap(kovixDevice("<isMultiInterface>false</isMultiInterface>"
                                     "<isSupportingKovixCommands/><isUsingHardwareIdAsSerial/>")));
    ASSERT_EQ(devices.size(), 1);
    EXPECT_TRUE(devices[0].isMultiInterface);
    EXPECT_TRUE(devices[0].isSupportingKovixCommands);
    EXPECT_TRUE(devices[0].isUsingHardwareIdAsSerial);
    EXPECT_FALSE(devices[0].forceATAforTHB);
}

TEST(DevicesXMLParser, ChildrenInAnyOrderLastTextWinsForeignElementsAreWalkedThrough)
{
    // The vendor stands last, so the vendor rule can be decided only after the device's other
    // children are read. The unknown `extra` element is not skipped: the idUSB inside it counts as
    // the device's own.
    const auto devices = loadDevices(wrap("<device><marketingName>First</marketingName>"
                                          "<extra><idUSB>0x0001</idUSB></extra>"
                                          "<iconName>icon</iconName><marketingName>Second</marketingName>"
                                          "<idFW>KOVIX D2</idFW><marketingModel>model</marketingModel>"
                                          "<devVendor>Kovix</devVendor></device>"));
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(devices[0].marketingName, QStringLiteral("Second"));
    EXPECT_EQ(devices[0].idUSB, 1);
    EXPECT_EQ(devices[0].iconName, QStringLiteral("icon"));
    EXPECT_EQ(devices[0].idFW, QStringLiteral("KOVIX D2"));
    EXPECT_EQ(devices[0].marketingModel, QStringLiteral("model"));
}

TEST(DevicesXMLParser, AForeignTagEndsTheDeviceListOfItsDevicesElement)
{
    bool ok = false;
    // Here the unknown element stands between devices, not inside one. The list ends at it, so the
    // device with id 2 is not read, yet load() still succeeds.
    auto devices = loadDevices(
        wrap(kovixDevice("<idUSB>1</idUSB>") + "<!-- comment --><other/>" + kovixDevice("<idUSB>2</idUSB>")),
        &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(devices[0].idUSB, 1);

    // Each "devices" start tag, at any depth, starts another list.
    devices = loadDevices("<root><devices>" + kovixDevice("<idUSB>1</idUSB>") + "</devices><group><devices>" +
                              kovixDevice("<idUSB>2</idUSB>") + "</devices></group></root>",
                          &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[1].idUSB, 2);
}

TEST(DevicesXMLParser, ReadsChipsAndFirmwares)
{
    // The last chip has an unknown element between its two firmware entries. As with devices, it
    // ends the list, so version 1 is kept and version 2 is not read, while the chip itself
    // survives.
    const auto devices = loadDevices(wrap(kovixDevice(
        "<chips>"
        "<chip><vendor>Asmedia</vendor><name>1153</name><connection>FW</connection><isResetable/>"
        "<firmwares><firmware><version>1</version><binaryPath>a.bin</binaryPath></firmware>"
        "<firmware><is4k/><version>2</version></firmware></firmwares></chip>"
        "<chip><connection>TDB</connection><connection>fw</connection></chip>"
        "<chip><connection>FireWire</connection></chip>"
        "<chip><connection>USB</connection></chip>"
        "<chip><connection>PCI</connection>"
        "<firmwares><firmware><version>1</version></firmware><junk/><firmware><version>2</version></firmware>"
        "</firmwares></chip>"
        "</chips>")));
    ASSERT_EQ(devices.size(), 1);
    const QVector<ChipXMLInfo>& chips = devices[0].chips;
    ASSERT_EQ(chips.size(), 5);
    EXPECT_EQ(chips[0].vendor, QStringLiteral("Asmedia"));
    EXPECT_EQ(chips[0].name, QStringLiteral("1153"));
    EXPECT_EQ(chips[0].connection, ChipXMLInfo::XMLFirmTypeFW);
    EXPECT_TRUE(chips[0].isResetable);
    ASSERT_EQ(chips[0].firmwares.size(), 2);
    EXPECT_EQ(chips[0].firmwares[0].binaryPath, QStringLiteral("a.bin"));
    EXPECT_FALSE(chips[0].firmwares[0].is4k);
    EXPECT_EQ(chips[0].firmwares[1].version, QStringLiteral("2"));
    EXPECT_TRUE(chips[0].firmwares[1].is4k);
    // An unknown text keeps what an earlier "connection" set.
    EXPECT_EQ(chips[1].connection, ChipXMLInfo::XMLFirmTypeTDB);
    // "FireWire" is not a recognised text and no earlier element set a connection, so the chip is
    // left with none.
    EXPECT_EQ(chips[2].connection, ChipXMLInfo::XMLFirmTypeNone);
    EXPECT_EQ(chips[3].connection, ChipXMLInfo::XMLFirmTypeUSB);
    EXPECT_EQ(chips[4].connection, ChipXMLInfo::XMLFirmTypePCI);
    ASSERT_EQ(chips[4].firmwares.size(), 1);
    EXPECT_EQ(chips[4].firmwares[0].version, QStringLiteral("1"));
}

TEST(DevicesXMLParser, MalformedInputFailsKeepingWhatWasRead)
{
    // `kept` is the number of devices present after the error. One completed before it counts, and
    // so does the one being read, which gives 1 for the truncated case and 2 for the next two.
    // Where no device was started it is 0.
    const struct
    {
        const char* what;
        QByteArray content;
        int kept;
    } cases[] = {
        {"truncated inside a device", "<devices version=\"3\"><device><devVendor>Kovix</devVendor><idUSB>0x5",
         1},
        // The device being read when the error comes is kept too.
        {"element inside a text element",
         wrap(kovixDevice("") + kovixDevice("<marketingName>a<b/></marketingName>")), 2},
        {"mismatched tags", wrap(kovixDevice("") + "<device><devVendor>Kovix</devVendor></idUSB></device>"),
         2},
        {"not XML at all", "\x01\x02garbage", 0},
        {"empty file", "", 0},
    };
    for (const auto& c : cases) {
        bool ok = true;
        const auto devices = loadDevices(c.content, &ok);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(devices.size(), c.kept) << c.what;
    }
}

// load() adds to `devices` without clearing it, so two devices read twice make four. A caller that
// wants a fresh list has to empty it first or use another parser.
TEST(DevicesXMLParser, LoadingTwiceAppendsAgain)
{
    CatalogueFile file(wrap(kovixDevice("") + kovixDevice("")));
    DevicesXMLParser parser(file.path());
    ASSERT_TRUE(parser.load());
    ASSERT_TRUE(parser.load());
    EXPECT_EQ(parser.devices.size(), 4);
}

TEST(DevicesXMLParser, ACopyStartsAfresh)
{
    CatalogueFile file(wrap(kovixDevice("")));
    DevicesXMLParser parser(file.path());
    ASSERT_TRUE(parser.load());
    // Emptied so that the two rules found in the copy must come from its own construction, not
    // from the source.
    parser.filters.clear();
    const DevicesXMLParser copy(parser);
    EXPECT_TRUE(copy.path.isEmpty());
    EXPECT_TRUE(copy.devices.isEmpty());
    ASSERT_EQ(copy.filters.size(), 2);
    EXPECT_EQ(copy.filters[0].keyPath, QStringLiteral("devices|device|devVendor"));
    EXPECT_EQ(copy.filters[1].values, QStringList{QStringLiteral("0x5A00")});
}

// These values are tied to the sample file, so a change to its models has to be matched here. The
// three devices are those left once the vendor rule has been applied.
TEST(DevicesXMLParser, SampleCatalogueHoldsTheSimulatedModels)
{
    DevicesXMLParser parser(QStringLiteral(KOVIX_SAMPLE_CATALOGUE_PATH));
    ASSERT_TRUE(parser.load());
    EXPECT_FALSE(parser.getVersion().isEmpty());
    ASSERT_EQ(parser.devices.size(), 3);

    const DeviceXMLInfo* usb = parser.getDeviceInfo(0x5A04);
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(usb->marketingName, QStringLiteral("Duvo USB 3.0"));
    EXPECT_TRUE(usb->isSupportingKovixCommands);
    EXPECT_FALSE(usb->isMultiInterface);
    EXPECT_EQ(parser.getGetVendorChip(0x5A04, ChipXMLInfo::XMLFirmTypeUSB), QStringLiteral("Asmedia1153"));

    const DeviceXMLInfo* quillo = parser.getDeviceInfo(0x5A06);
    ASSERT_NE(quillo, nullptr);
    EXPECT_EQ(quillo->idFW, QStringLiteral("KOVIX QUILLO"));
    EXPECT_TRUE(quillo->isMultiInterface);
    EXPECT_TRUE(quillo->isSupportingKovixCommands);
    EXPECT_EQ(parser.getGetChip(0x5A06, ChipXMLInfo::XMLFirmTypeUSB), QStringLiteral("1051"));
    EXPECT_FALSE(parser.getGetChip(0x5A06, ChipXMLInfo::XMLFirmTypeFW).isEmpty());

    // Taken by position because the lookups go by USB id and this model is checked by its idTHB.
    // The test therefore relies on it being the third device kept.
    const DeviceXMLInfo& thunderbolt = parser.devices[2];
    EXPECT_EQ(thunderbolt.idTHB, 0x0012);
    EXPECT_EQ(thunderbolt.marketingName, QStringLiteral("Octavo Thunderbolt"));
    EXPECT_TRUE(thunderbolt.isSupportingKovixCommands);

    // The other vendor's model is dropped.
    EXPECT_EQ(parser.getDeviceInfo(0x5A08), nullptr);
}
