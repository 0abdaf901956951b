#include <KovixPlatform/MountTable.h>
#include <KovixSim/Simulation.h>

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct BadFile
{
    const char* name;
    const char* xml;
    const char* message; // what the error must say, after "bad.xml:<line>: "
    int line;
};

// GoogleTest finds this by argument-dependent lookup and shows a failing case by its name instead
// of the raw bytes of the struct.
void PrintTo(const BadFile& c, std::ostream* out)
{
    *out << c.name;
}

class MalformedHardware : public testing::TestWithParam<BadFile>
{
};

TEST_P(MalformedHardware, IsRefusedWithTheLine)
{
    const BadFile& c = GetParam();
    std::string error;
    EXPECT_FALSE(KovixSim::Simulation::instance().loadText(c.xml, "bad.xml", &error));
    EXPECT_EQ(error.rfind("bad.xml:" + std::to_string(c.line) + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // No drive may remain after a refusal. It also requires that tests run earlier in the process
    // left the simulation empty.
    EXPECT_TRUE(KovixSim::Simulation::instance().driveIDs().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, MalformedHardware,
    testing::Values(
        BadFile{"notXml", "<hardware>\n<entry class=\"A\">\n</hardware>\n", "", 3},
        BadFile{"secondTop", "<hardware>\n</hardware>\n<hardware/>\n", "", 3},
        BadFile{"garbageAfterTop", "<hardware/>\n\n<<\n", "", 3},
        BadFile{"wrongTop", "<machine/>\n", "the top element must be <hardware>", 1},
        BadFile{"unknownElement", "<hardware>\n\n<device/>\n</hardware>\n", "unknown element <device>", 3},
        BadFile{"entryWithoutClass", "<hardware>\n<entry name=\"x\"/>\n</hardware>\n",
                "<entry> needs a class", 2},
        BadFile{"misspeltAttribute", "<hardware>\n<entry clas=\"A\"/>\n</hardware>\n",
                "unknown attribute \"clas\"", 2},
        BadFile{
            "badNumber",
            "<hardware>\n<entry class=\"A\">\n<property key=\"idVendor\" type=\"number\">0x3A5G</property>\n"
            "</entry>\n</hardware>\n",
            "\"0x3A5G\" is not a number", 3},
        BadFile{
            "unknownPath",
            "<hardware>\n<entry class=\"A\">\n\n<property key=\"PCI Path\" type=\"path\">nowhere</property>\n"
            "</entry>\n</hardware>\n",
            "names no entry with the id \"nowhere\"", 4},
        BadFile{"twiceTheId",
                "<hardware>\n<entry id=\"a\" class=\"A\"/>\n<entry id=\"a\" class=\"B\"/>\n</hardware>\n",
                "the id \"a\" is used twice", 3},
        BadFile{"driveWithoutEntry",
                "<hardware>\n<drive id=\"d\">\n<led blue=\"true\"/>\n</drive>\n</hardware>\n",
                "has no <entry>", 2},
        BadFile{"unknownCapability",
                "<hardware>\n<drive id=\"d\" capabilities=\"led laser\"/>\n</hardware>\n",
                "unknown capability \"laser\"", 2},
        BadFile{"negativeBeyond64Bits",
                "<hardware>\n<entry class=\"A\">\n<property key=\"n\" "
                "type=\"number\">-0xFFFFFFFFFFFFFFFF</property>\n"
                "</entry>\n</hardware>\n",
                "\"-0xFFFFFFFFFFFFFFFF\" is not a number", 3},
        BadFile{
            "mountedByTheMachineAndADrive",
            "<hardware>\n<mount from=\"/dev/d1\" on=\"/a\" blockSize=\"4096\" blocks=\"1\"/>\n"
            "<drive id=\"d\">\n<entry class=\"A\"/>\n"
            "<mount from=\"/dev/d1\" on=\"/b\" blockSize=\"4096\" blocks=\"1\"/>\n</drive>\n</hardware>\n",
            "\"/dev/d1\" is mounted twice", 5},
        BadFile{
            "mountedTwiceByOneDrive",
            "<hardware>\n<drive id=\"d\">\n<entry class=\"A\"/>\n"
            "<mount from=\"/dev/d1\" on=\"/a\" blockSize=\"4096\" blocks=\"1\"/>\n"
            "<mount from=\"/dev/d1\" on=\"/b\" blockSize=\"4096\" blocks=\"1\"/>\n</drive>\n</hardware>\n",
            "\"/dev/d1\" is mounted twice", 5},
        BadFile{"badData",
                "<hardware>\n<entry class=\"A\">\n<property key=\"vendor-id\" type=\"data\">A51</property>\n"
                "</entry>\n</hardware>\n",
                "pairs of hexadecimal digits", 3}));

// Each nested level on a line of its own: line 1 is <hardware>, level k on line k + 1.
std::string Nested(const std::string& open, const std::string& close, int levels)
{
    std::string xml = "<hardware>\n";
    for (int i = 0; i < levels; ++i)
        xml += open + "\n";
    // The closing tags share one line, which does not disturb the numbering, as the levels are
    // counted by their opening tags.
    for (int i = 0; i < levels; ++i)
        xml += close;
    return xml + "\n</hardware>\n";
}

TEST(HardwareFile, NestingTooDeepIsRefusedNotOverflowingTheStack)
{
    // The second text needs an <entry> between <hardware> and the properties, so substr(11) cuts
    // the first line that Nested() wrote: ten characters and the newline.
    const struct
    {
        const char* what;
        std::string xml;
    } cases[] = {
        {"entries", Nested("<entry class=\"A\">", "</entry>", 100000)},
        {"dictionaries",
         "<hardware>\n<entry class=\"A\">\n" +
             Nested("<property key=\"d\" type=\"dictionary\">", "</property>", 100000).substr(11) +
             "</entry>\n"},
    };
    for (const auto& c : cases) {
        std::string error;
        // The parser has to stop by itself here. Building entries, making dictionary values and
        // searching for clashing ids all recurse once per level and rely on its limit.
        EXPECT_FALSE(KovixSim::Simulation::instance().loadText(c.xml, "deep.xml", &error)) << c.what;
        EXPECT_NE(error.find("64 levels deep at most"), std::string::npos) << c.what << ": " << error;
    }
    std::string error;
    KovixSim::Simulation::instance().loadText(Nested("<entry class=\"A\">", "</entry>", 65), "deep.xml",
                                              &error);
    EXPECT_EQ(error.rfind("deep.xml:66: ", 0), 0u) << error; // the 65th level
}

// One drive at two ports: two drives that mount the same device, attached in turn.
TEST(HardwareFile, TwoDrivesMayMountOneDevice)
{
    const char* xml =
        "<hardware>\n"
        "<drive id=\"here\">\n<entry class=\"A\" location=\"1\"/>\n"
        "<mount from=\"/dev/d1s1\" on=\"/Volumes/D\" blockSize=\"4096\" blocks=\"8\"/>\n</drive>\n"
        "<drive id=\"there\" attached=\"false\">\n<entry class=\"A\" location=\"2\"/>\n"
        "<mount from=\"/dev/d1s1\" on=\"/Volumes/D\" blockSize=\"4096\" blocks=\"8\"/>\n</drive>\n"
        "</hardware>\n";
    KovixSim::Simulation& simulation = KovixSim::Simulation::instance();
    std::string error;
    ASSERT_TRUE(simulation.loadText(xml, "two-ports.xml", &error)) << error;
    auto mounted = [] {
        int count = 0;
        for (const auto& fileSystem : KovixPlatform::MountedFileSystems())
            count += fileSystem.from == "/dev/d1s1";
        return count;
    };
    EXPECT_EQ(mounted(), 1);
    ASSERT_TRUE(simulation.detach("here", false));
    EXPECT_EQ(mounted(), 0);
    ASSERT_TRUE(simulation.attach("there"));
    EXPECT_EQ(mounted(), 1);
    simulation.clear();
    KovixPlatform::UnmountFileSystem("/dev/d1s1");
}

TEST(HardwareFile, MissingFileIsRefusedByName)
{
    std::string error;
    EXPECT_FALSE(KovixSim::Simulation::instance().load("/nonexistent/hardware.xml", &error));
    // The whole path appears here, unlike in parse errors, which load() labels with the file name
    // alone.
    EXPECT_EQ(error, "/nonexistent/hardware.xml: cannot be read");
}

} // namespace
