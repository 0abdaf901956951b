// What the providers print on standard output and write to the log, line by line, on the
// simulated registry.
#include "DiscoveryTestSupport.h"
#include "TestHardware.h"

#include <KovixHardwareConfig.h>
#include <KovixPlatform/MountTable.h>
#include <KovixPlatform/Registry.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "VuLogger.h"

using namespace Kovix;
using namespace DiscoveryTest;

// Held in a static so that the registration runs before main, ahead of the test run. The test
// framework takes ownership of the environment and deletes it, so nothing here may.
static ::testing::Environment* const Framework =
    ::testing::AddGlobalTestEnvironment(new FrameworkEnvironment());

namespace {

using Events = std::vector<RecordingClient::Event>;

// Log lines (debug included) go to a file of their own while it lives, so that they cannot
// cut into the printed lines; standard output is captured.
class OutputRecorder
{
public:
    // The process id keeps test programs running side by side out of each other's log file.
    // Capture starts last, once the logger already writes to the file. The test framework allows
    // one capture of standard output at a time, so two recorders must not be alive together.
    OutputRecorder() : _logPath("/tmp/kovix-discovery-output-" + std::to_string(getpid()) + ".log")
    {
        // Opening for output truncates, so the recorder starts from an empty file even if one with
        // this process id was left behind.
        std::ofstream(_logPath).flush();
        logger()->setPriority(VuLoggerPriorityDebug);
        logger()->setType(VuLoggerTypeFile, _logPath);
        testing::internal::CaptureStdout();
    }
    ~OutputRecorder()
    {
        // A failed ASSERT leaves the test before its own call to finish(). The capture must still
        // end and the logger be switched back, or the next recorder could not start.
        if (!_finished)
            finish();
        std::remove(_logPath.c_str());
    }

    // Everything printed, and the log lines without their time prefix, in order.
    void finish()
    {
        _finished = true;
        // Log lines are written on the main loop: once it ran what came before, they are in.
        RunOn(VuApplication::GetInstance()->mainThread(), [] {});
        // The capture ends before the logger goes back to the console, so console log lines stay
        // out of the printed text.
        printed = testing::internal::GetCapturedStdout();
        logger()->setType(static_cast<VuLoggerType>(VuLoggerTypeConsole | VuLoggerTypeFile), std::string());
        logger()->setPriority(VuLoggerPriorityInfo);
        std::ifstream in(_logPath);
        // The sample has the shape of the real prefix and serves for its length alone: 10 for the
        // date, 2 for the comma and space, 12 for the time and 3 for " : ", so 27 characters are
        // cut.
        static const size_t prefix = std::string("99/99/9999, 99:99:99:999 : ").size();
        for (std::string line; std::getline(in, line);) {
            // A line of 27 characters or fewer is kept whole, because cutting it would leave
            // nothing to compare.
            line = line.size() > prefix ? line.substr(prefix) : line;
            if (line != "VuLogger::setType INFO : Start Log") // our own switch to the file
                logs.push_back(line);
        }
    }

    // Compares the whole line after the prefix, level and function name included. A line with
    // extra text at its end does not match.
    bool logged(const std::string& body) const
    {
        return std::find(logs.begin(), logs.end(), body) != logs.end();
    }

    std::string printed;
    std::vector<std::string> logs;

private:
    static VuLogger* logger() { return VuApplication::GetInstance()->logger(); }

    std::string _logPath;
    bool _finished = false;
};

// The part of the printed block that the three buses share. Callers append the lines that differ,
// such as the name or the switch path, directly after the VID line.
std::string DriveBlock(const std::string& serial, const std::string& path, const char* pid, const char* vid)
{
    return "\n-- Provider: Object :\n  Serial : " + serial + "\n  Path   : " + path + "\n  PID    : " + pid +
           "\n  VID    : " + vid + "\n";
}

char VendorText[8];

// Formats the configured vendor id the way the providers print it: "0x", then at least four
// capital hex digits. With a 16-bit id that is 6 characters and the terminator, 7 of the 8 bytes.
// The pointer refers to the shared buffer, and each call writes the same text there.
const char* MakerVID()
{
    std::snprintf(VendorText, sizeof(VendorText), "0x%04X", KOVIX_USB_VENDOR_ID);
    return VendorText;
}

} // namespace

// Calls the fill functions directly, with no manager or provider wired, so the output of one case
// comes from one call and can be compared whole instead of searched.
TEST(DiscoveryOutput, FillFunctionsPrintTheirBlockAndLogTheirLine)
{
    TestHardware hardware;
    io_registry_entry_t usb =
        hardware.usbDrive("kvx61", KOVIX_USB_VENDOR_ID, 0x5A04, {"disk61", 1, {"disk61s1"}});
    // Flipping the lowest bit gives an id that differs from the maker's whatever value is
    // configured.
    io_registry_entry_t foreign =
        hardware.usbDrive("other62", KOVIX_USB_VENDOR_ID ^ 1, 0x5A04, {"disk62", 1, {}});
    io_registry_entry_t fireWire = hardware.fireWireDrive(0xA4B5C0000ABCLL, {"disk63", 1, {}});
    io_registry_entry_t thunderbolt = hardware.thunderboltDrive(0x7000012345678LL, {"disk64", 1, {}});
    for (io_registry_entry_t device : {usb, foreign, fireWire, thunderbolt})
        hardware.attach(device);
    const std::string usbPath = hardware.pathOf(usb), fwPath = hardware.pathOf(fireWire);
    const std::string mediaPath = hardware.pathOf(hardware.wholeMedia("disk61"));
    io_registry_entry_t partition = hardware.attachPartition("disk61", "disk61s2");

    // What a fill answered: the object (null for none), its serial and its entry path.
    struct Filled
    {
        // A plain pointer that carries a reference: the loop below releases it after the checks.
        VuObject* object = nullptr;
        std::string serial;
        std::string path;
    };
    // Null becomes an empty Filled, so a refused device compares equal to the empty serial in its
    // table row.
    auto drive = [](VuDeviceDiskObject* d) {
        return d == nullptr ? Filled() : Filled{d, d->serial(), d->entryPoint()};
    };
    // No serial is read from a disk, so the whole media row expects an empty one even though it
    // answers with an object.
    auto disk = [](VuDisk* d) { return d == nullptr ? Filled() : Filled{d, "", d->entryPoint()}; };
    struct Case
    {
        const char* name;
        // Kept as a function so that the fill runs inside the loop, while a recorder is listening,
        // and not while the table is being built.
        std::function<Filled()> fill;
        bool answers;
        std::string serial;
        // Takes the filled object because the Thunderbolt row needs the object's own entry path,
        // which is not known before the fill has run.
        std::function<std::string(const Filled&)> printed;
        std::vector<std::string> logs;
    };
    auto nothing = [](const Filled&) { return std::string(); };
    const Case cases[] = {
        {"maker's USB device",
         [&] { return drive(fillMacDeviceUSBObject(usb)); },
         true,
         "KVX61",
         [&](const Filled&) {
             // The drive was created as "kvx61" and is expected as "KVX61": serials come out in
             // capitals.
             return DriveBlock("KVX61", usbPath, "0x5A04", MakerVID()) +
                    "  Name   : Duvo USB 3.0\n  USB VERSION    : 0x3\n";
         },
         {"fillMacDeviceUSBObject INFO : Find new USB device with serial:KVX61"}},
        {"another maker's USB device",
         [&] { return drive(fillMacDeviceUSBObject(foreign)); },
         false,
         "",
         nothing,
         {}},
        {"FireWire device",
         [&] { return drive(fillMacDeviceFWObject(fireWire)); },
         true,
         "A4B5C0000ABC",
         [&](const Filled&) {
             return DriveBlock("A4B5C0000ABC", fwPath, "0x609E", "0x4B5C") + "  Name   : Kovix Quillo\n";
         },
         {"fillMacDeviceFWObject INFO : Find new FW device with serial:A4B5C0000ABC"}},
        {"Thunderbolt switch",
         [&] { return drive(fillMacDeviceTDBObject(thunderbolt)); },
         true,
         "7000012345678",
         [&](const Filled& filled) {
             // Two paths appear here. "Path" must agree with what the object reports as its entry
             // point, while "switchPath" must be the registry path of the attached switch itself.
             return "########### COUNT IS 9\n" +
                    DriveBlock("7000012345678", filled.path, "0x0012", "0x0007") +
                    "  switchPath   : " + hardware.pathOf(thunderbolt) + "\n";
         },
         {"fillMacDeviceTDBObject INFO : Find new TDB device with serial:7000012345678"}},
        {"Thunderbolt switch going",
         [&] { return drive(fillMacDeviceToRemovedTDBObject(thunderbolt)); },
         true,
         "7000012345678",
         nothing,
         {}},
        {"whole media",
         [&] { return disk(fillMacDiskObject(hardware.wholeMedia("disk61"))); },
         true,
         "",
         [&](const Filled&) { return "\n-- Provider: Object :\n  BSD Name   : " + mediaPath + "\n"; },
         {"fillMacDiskObject INFO : Find new disk with BSD name:" + mediaPath}},
        {"partition media", [&] { return disk(fillMacDiskObject(partition)); }, false, "", nothing, {}},
    };
    for (const Case& c : cases) {
        // A fresh recorder for each row keeps the output of one fill out of the next row's
        // comparison.
        OutputRecorder recorder;
        const Filled filled = c.fill();
        // Finished before the checks, because failure messages also go to standard output and
        // would otherwise land in the capture.
        recorder.finish();
        // These checks do not stop the test on failure, so the release below and the remaining
        // rows still run.
        EXPECT_EQ(filled.object != nullptr, c.answers) << c.name;
        EXPECT_EQ(filled.serial, c.serial) << c.name;
        EXPECT_EQ(recorder.printed, c.printed(filled)) << c.name;
        EXPECT_EQ(recorder.logs, c.logs) << c.name;
        if (filled.object != nullptr)
            filled.object->release();
    }
}

// Follows one drive from arrival to removal through the disk manager, with another maker's drive
// beside it. The output of both may interleave, so the expected blocks are searched for, not
// compared as a whole.
TEST(DiscoveryOutput, TheDiskProviderAnnouncesArrivalsAndRemovals)
{
    TestHardware hardware;
    // The client is reference counted, hence the plain new here and the release() at the end,
    // after the wiring that uses it is gone.
    auto* client = new RecordingClient();
    std::string drivePath, foreignPath, mediaPath;
    // Declared outside the inner block so that it covers the wiring from construction to teardown.
    // The provider's constructor lines expected below depend on that.
    OutputRecorder recorder;
    {
        DiscoveryWiring wiring(client, false);
        io_registry_entry_t drive =
            hardware.usbDrive("kvx65", KOVIX_USB_VENDOR_ID, 0x5A04, {"disk65", 1, {}}, "IOUSBDevice");
        io_registry_entry_t foreign =
            hardware.usbDrive("other66", KOVIX_USB_VENDOR_ID ^ 1, 0x5A04, {"disk66", 1, {}}, "IOUSBDevice");
        // No event is awaited for this drive, so it is attached ahead of the one whose arrival is
        // awaited.
        hardware.attach(foreign);
        hardware.attach(drive);
        // The paths are read while both drives are attached, since the expected removal text needs
        // them after the drive has gone.
        drivePath = hardware.pathOf(drive);
        foreignPath = hardware.pathOf(foreign);
        mediaPath = hardware.pathOf(hardware.wholeMedia("disk65"));
        // A drive can be heard before its disk has joined it. Waiting for the serial alone could
        // pull the drive too early and lose the disk's lines.
        ASSERT_TRUE(client->waitFor([](const Events& events) {
            DriveSnapshot snapshot;
            return RecordingClient::Present(events, "KVX65", &snapshot) && !snapshot.disks.empty();
        }));
        hardware.detach(drive);
        ASSERT_TRUE(client->waitFor([](const Events& events) {
            return RecordingClient::Count(events, Heard::Disappeared, "KVX65") == 1;
        }));
    }
    // Runs after the wiring is destroyed, so what the teardown prints or logs is recorded too.
    recorder.finish();
    // Arrival and removal print the same block and differ in the line after it, so the search
    // below joins "NEW" or "REMOVED" to the block to tell them apart.
    const std::string block = "Dev path is :" + drivePath + "\n" +
                              DriveBlock("KVX65", drivePath, "0x5A04", MakerVID()) +
                              "  Name   : Duvo USB 3.0\n  USB VERSION    : 0x3\n  ENUMERATED\n\n";
    const std::string disk = "\n-- Provider: Object :\n  BSD Name   : " + mediaPath + "\n  ENUMERATED\n\n";
    for (const std::string& expected : {block + "NEW IOUSBDevice\n", block + "REMOVED IOUSBDevice\n",
                                        disk + "NEW IOMedia\n", disk + "REMOVED IOMedia\n"})
        EXPECT_NE(recorder.printed.find(expected), std::string::npos) << expected << "\nin:\n"
                                                                      << recorder.printed;
    // Another maker's device has its path line and nothing more.
    const std::string foreignLine = "Dev path is :" + foreignPath + "\n";
    const size_t foreignAt = recorder.printed.find(foreignLine);
    ASSERT_NE(foreignAt, std::string::npos);
    EXPECT_NE(
        recorder.printed.compare(foreignAt + foreignLine.size(), 30, "\n-- Provider: Object :\n  Serial"), 0);
    // Searched in capitals because that is how serials are printed; the drive was created as
    // "other66".
    EXPECT_EQ(recorder.printed.find("OTHER66"), std::string::npos);

    // Each line must be present somewhere in the log; their order is not checked.
    const std::string update = "VuDeviceDiskProvider::deviceDiskObjectUpdate";
    for (const std::string& expected : std::vector<std::string>{
             "VuDeviceDiskProvider::VuDeviceDiskProvider DEBUG : Constructor begin.",
             "VuDeviceDiskProvider::VuDeviceDiskProvider DEBUG : Constructor end.",
             "fillMacDeviceUSBObject INFO : Find new USB device with serial:KVX65",
             update + " DEBUG : Enter in the function.", update + " INFO : Push new object to manager.",
             "fillMacDiskObject INFO : Find new disk with BSD name:" + mediaPath,
             "VuDeviceDiskProvider::diskUpdate DEBUG : Enter in the function.",
             "VuDeviceDiskProvider::diskUpdate INFO : Push updated device disk to manager.",
             "systemEventsCallback INFO : Remove USB device with serial:KVX65",
             "systemEventsCallback INFO : Remove disk with BSD name:" + mediaPath,
             "VuDeviceDiskProvider::diskRemove DEBUG : Enter in the function.",
             "VuDeviceDiskProvider::deviceDiskObjectRemove DEBUG : Enter in the function.",
             "VuDeviceDiskProvider::deviceDiskObjectRemove INFO : Push removed object to manager."})
        EXPECT_TRUE(recorder.logged(expected)) << expected;
    for (const std::string& line : recorder.logs)
        EXPECT_EQ(line.find("OTHER66"), std::string::npos) << line;
    client->dropReferences();
    client->release();
}

TEST(DiscoveryOutput, AnUnmountedPartitionIsRetriedOnceThenReportedWithACapaError)
{
    // Found during the registration drain: no waits, the table is simply read a second time.
    TestHardware hardware;
    io_registry_entry_t drive =
        hardware.usbDrive("kvx67", KOVIX_USB_VENDOR_ID, 0x5A04, {"disk67", 1, {"disk67s1", "disk67s2"}});
    hardware.attach(drive);
    // Of 10 blocks 4 are free, so with the 4096 byte blocks of the check below 6 * 4096 = 24576
    // bytes are used. The second partition is deliberately left without a mount.
    hardware.mount("disk67s1", "/Volumes/KVX67", 10, 4);
    auto* client = new RecordingClient();
    OutputRecorder recorder;
    {
        // Volumes are wired here, unlike in the other tests, because mount points and sizes come
        // from the volume side.
        DiscoveryWiring wiring(client);
        // Waits for both partitions, the unmounted one included: it is still reported, with an
        // empty mount point and zero sizes.
        ASSERT_TRUE(client->waitFor([](const Events& events) {
            DriveSnapshot snapshot;
            return RecordingClient::Present(events, "KVX67", &snapshot) && snapshot.partition("disk67s1") &&
                   snapshot.partition("disk67s2");
        }));
        DriveSnapshot snapshot;
        ASSERT_TRUE(client->present("KVX67", &snapshot));
        EXPECT_EQ(snapshot.partition("disk67s1")->used, 6u * 4096u);
        // Points into the local snapshot, so it is valid as long as that snapshot is neither
        // changed nor destroyed.
        const PartitionSnapshot* unmounted = snapshot.partition("disk67s2");
        EXPECT_EQ(unmounted->mountPoint, "");
        EXPECT_EQ(unmounted->total, 0u);
        EXPECT_EQ(unmounted->used, 0u);
    }
    recorder.finish();
    const size_t retry = recorder.printed.find("Will retry capa\n");
    const size_t error = recorder.printed.find("  Capa Error\n  ENUMERATED\n\nNEW IOMedia\n");
    EXPECT_NE(retry, std::string::npos) << recorder.printed;
    EXPECT_NE(error, std::string::npos) << recorder.printed;
    EXPECT_LT(retry, error);
    // The first and last match being the same place means a single occurrence. The check for npos
    // above rules out that both are simply absent.
    EXPECT_EQ(recorder.printed.find("Capa Error"), recorder.printed.rfind("Capa Error")) << "one retry only";
    const std::string update = "VuVolumePartitionProvider::volumePartitionObjectUpdate";
    for (const std::string& expected : std::vector<std::string>{
             update + " DEBUG : Enter in the function.", update + " DEBUG : Push new Volume to manager."})
        EXPECT_TRUE(recorder.logged(expected)) << expected;
    client->dropReferences();
    client->release();
}

// A drive's serial and names are the drive's own texts, and so is the registry path they are
// part of: printed on standard output, where the log lines go too, each stays on its line.
TEST(DiscoveryOutput, DriveTextsStayOnTheirLines)
{
    TestHardware hardware;
    const std::string serial = "kvx6a\r\n01/01/2026, 00:00:00:000 : forged ERROR : serial";
    const std::string name = "Duvo\r\n01/01/2026, 00:00:00:000 : forged ERROR : name";
    io_registry_entry_t drive =
        hardware.usbDrive(serial, KOVIX_USB_VENDOR_ID, 0x5A04, {"disk6a", 1000, {}}, "IOUSBDevice");
    KovixPlatform::SetEntryProperty(drive, "USB Product Name", name);
    std::string upper = serial;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    auto* client = new RecordingClient();
    OutputRecorder recorder;
    {
        DiscoveryWiring wiring(client, false);
        hardware.attach(drive);
        ASSERT_TRUE(client->waitFor([&](const Events& events) {
            DriveSnapshot snapshot;
            return RecordingClient::Present(events, upper, &snapshot) && !snapshot.disks.empty();
        }));
    }
    recorder.finish();
    const std::string path = VuLogger::OutsideText(hardware.pathOf(drive));
    for (const std::string& line :
         {"Dev path is :" + path, "  Serial : " + VuLogger::OutsideText(upper), "  Path   : " + path,
          "  Name   : " + VuLogger::OutsideText(name),
          "  BSD Name   : " + VuLogger::OutsideText(hardware.pathOf(hardware.wholeMedia("disk6a")))})
        EXPECT_NE(("\n" + recorder.printed).find("\n" + line + "\n"), std::string::npos) << line;
    EXPECT_EQ(recorder.printed.find('\r'), std::string::npos);
    EXPECT_EQ(recorder.printed.find("\n01/01/2026"), std::string::npos) << recorder.printed;
    client->dropReferences();
    client->release();
}

// A drive's serial is the drive's own text: the line of a removal dropped because the drive is
// back keeps it on that one line.
TEST(DiscoveryOutput, ADroppedRemovalLogsTheSerialOnOneLine)
{
    TestHardware hardware;
    // The text after the line break imitates a log line, with a time prefix of the same 27
    // characters. Written raw, it would become a second line that starts with "FORGED" once the
    // prefix is cut and the serial is in capitals.
    const std::string serial = "kvx68\r\n01/01/2000, 00:00:00:000 : forged ERROR : x";
    io_registry_entry_t first = hardware.usbDrive(serial, KOVIX_USB_VENDOR_ID, 0x5A04, {"disk68", 1000, {}});
    // The same serial and disk name as the first drive, so it stands for that drive plugged in
    // again.
    io_registry_entry_t second = hardware.usbDrive(serial, KOVIX_USB_VENDOR_ID, 0x5A04, {"disk68", 1000, {}});
    io_registry_entry_t thunderbolt = hardware.thunderboltDrive(0x7000012345679LL, {"disk69", 1000, {}});
    // Events carry the serial in capitals; digits, punctuation and the line break are unchanged by
    // toupper.
    std::string upper = serial;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    auto* client = new RecordingClient();
    OutputRecorder recorder;
    {
        DiscoveryWiring wiring(client, false);
        hardware.attach(first);
        ASSERT_TRUE(client->waitFor([&](const Events& events) {
            DriveSnapshot snapshot;
            return RecordingClient::Present(events, upper, &snapshot) && !snapshot.disks.empty();
        }));
        // Lets the notifications of the first arrival run out, so that they do not mix with the
        // pull and return below.
        ASSERT_TRUE(WaitForQuietRegistry());
        // The switch's report holds the notifications up while the drive is pulled and back.
        hardware.attach(thunderbolt);
        hardware.detach(first);
        hardware.attach(second);
        // The switch being heard shows that reports are moving again. The wait for quiet after it
        // lets the pull and return be delivered before the wiring goes.
        ASSERT_TRUE(client->waitFor(
            [](const Events& events) { return RecordingClient::Present(events, "7000012345679"); }));
        ASSERT_TRUE(WaitForQuietRegistry());
    }
    recorder.finish();
    // The expectation uses the logger's own escaping, so the test does not fix how a line break is
    // spelled, just that the removal line carries the escaped serial.
    const std::string escaped = VuLogger::OutsideText(upper);
    EXPECT_TRUE(recorder.logged("systemEventsCallback INFO : Attached again, the removal is not reported: " +
                                escaped));
    // A search from position 0 asks whether the line starts with the word. Finding it later in the
    // line is expected, since the serial itself contains it.
    for (const std::string& line : recorder.logs)
        EXPECT_NE(line.rfind("FORGED", 0), 0u) << line;
    client->dropReferences();
    client->release();
}
