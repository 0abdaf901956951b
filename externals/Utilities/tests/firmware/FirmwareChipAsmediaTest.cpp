// The ASMedia 105x/1153 chips and the updater manager, through the real SCSI transport and the
// pass-through driver down to the simulated bridge chips of hardware/firmware.xml.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "FirmwareTestSupport.h"
#include "VuApplication.h"
#include "VuFirmwareChipAsmedia1051.h"
#include "VuFirmwareChipAsmedia1051E.h"
#include "VuFirmwareChipAsmedia1053.h"
#include "VuFirmwareChipAsmedia1153.h"
#include "VuFirmwareUpdaterManager.h"
#include "VuLogger.h"

using namespace FirmwareTest;

namespace {

// Drives chip lookup, image building, version reads, resets and updates, and compares what reaches
// the simulated bridges with what the calls report. AsmediaChip puts a recording script in place
// of external commands, and AsmediaUpdate adds a running application that logs to a file. An
// update is then judged by four traces: the drive state, the recorded commands, the standard
// output and the log texts. The image name is relative, so these checks rely on Fixture having
// switched to its scratch folder.
const char kImage[] = "Asmedia105XTempBinData.bin";

// The unknown names differ from real ones by case, a missing last character or a trailing space,
// so neither a prefix match nor a match ignoring case would pass. Asmedia1051 is itself a prefix
// of Asmedia1051E, which makes the exact comparison matter for real names too.
TEST(FirmwareUpdaterManager, FindsAChipByItsExactName)
{
    Kovix::VuFirmwareUpdaterManager manager;
    EXPECT_EQ(manager.getFirmwareChipNameList(),
              (std::vector<std::string>{"Asmedia1153", "Asmedia1053", "Asmedia1051", "Asmedia1051E",
                                        "Asmedia1092"}));
    for (const std::string& name : manager.getFirmwareChipNameList()) {
        Kovix::VuFirmwareChip* chip = manager.getFirmwareChip(name);
        ASSERT_NE(chip, nullptr) << name;
        EXPECT_EQ(chip->firmwareChipName(), name);
    }
    EXPECT_NE(dynamic_cast<Kovix::VuFirmwareChipAsmedia1051E*>(manager.getFirmwareChip("Asmedia1051E")),
              nullptr);
    for (const char* unknown : {"asmedia1051e", "ASMEDIA1153", "Asmedia105", "Asmedia1051E ", ""})
        EXPECT_EQ(manager.getFirmwareChip(unknown), nullptr) << unknown;
}

class FirmwareImage : public Fixture
{
};

// The image is a two-byte length with the low byte first, the firmware, one signature byte that
// depends on the chip class, and the sum of the firmware bytes modulo 256.
TEST_F(FirmwareImage, CarriesLengthFirmwareSignatureAndChecksum)
{
    Kovix::VuFirmwareChipAsmedia1053 chip1053;
    WriteBytes(path("small.bin"), {0x01, 0x02, 0xFF});
    ASSERT_TRUE(chip1053.generateFirmwareImage(path("small.bin")));
    // Length 3 gives 03 00, and the sum 0x01 + 0x02 + 0xFF = 0x102 keeps only 0x02. Neither the
    // length nor the signature 0x4B is part of the sum.
    EXPECT_EQ(ReadBytes(kImage), (std::vector<unsigned char>{0x03, 0x00, 0x01, 0x02, 0xFF, 0x4B, 0x02}));

    Kovix::VuFirmwareChipAsmedia1051E chip1051E;
    WriteBytes(path("empty.bin"), {});
    ASSERT_TRUE(chip1051E.generateFirmwareImage(path("empty.bin")));
    // An empty firmware file is accepted: the image is just a zero length, the signature and a
    // zero sum.
    EXPECT_EQ(ReadBytes(kImage), (std::vector<unsigned char>{0x00, 0x00, 90, 0x00}));

    // Past 65535 bytes the length field keeps its low 16 bits; the size check uses the whole length.
    std::vector<unsigned char> large(70000);
    unsigned char sum = 0;
    for (size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<unsigned char>(i * 7 + 3);
        sum = static_cast<unsigned char>(sum + large[i]);
    }
    WriteBytes(path("large.bin"), large);
    Kovix::VuFirmwareChipAsmedia1153 chip1153;
    ASSERT_TRUE(chip1153.generateFirmwareImage(path("large.bin")));
    const std::vector<unsigned char> image = ReadBytes(kImage);
    // Four bytes are added to the firmware: two for the length, one signature and one checksum.
    ASSERT_EQ(image.size(), 70004u);
    // 70000 is 0x11170, and its low 16 bits 0x1170 are stored as 70 11.
    EXPECT_EQ(image[0], 0x70);
    EXPECT_EQ(image[1], 0x11);
    EXPECT_TRUE(std::equal(large.begin(), large.end(), image.begin() + 2));
    EXPECT_EQ(image[70002], 60);
    EXPECT_EQ(image[70003], sum);
}

// A failed build must not leave an image behind, not even an empty one.
TEST_F(FirmwareImage, IsNotBuiltFromAMissingFile)
{
    Kovix::VuFirmwareChipAsmedia1051 chip;
    EXPECT_FALSE(chip.generateFirmwareImage(path("missing.bin")));
    EXPECT_FALSE(std::filesystem::exists(kImage));
}

// Replaces external commands with a script that only records them, so an update in these tests
// never unmounts a real disk.
class AsmediaChip : public Fixture
{
protected:
    void SetUp() override
    {
        // The base fixture comes first because path() needs its scratch folder.
        Fixture::SetUp();
        const std::string script = path("record.sh");
        // The script appends its arguments as one line per command and ends successfully, so the
        // caller sees the command as having worked.
        std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << path("commands.log") << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        setenv("KOVIX_COMMAND_WRAPPER", script.c_str(), 1);
    }
    void TearDown() override
    {
        // The variable belongs to the whole process and names a script in the scratch folder, so
        // it is removed before the folder is.
        unsetenv("KOVIX_COMMAND_WRAPPER");
        Fixture::TearDown();
    }
    // Returns an empty string when no command has been recorded, since the log file does not exist
    // then.
    std::string commands() const
    {
        std::ifstream in(path("commands.log"));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(AsmediaChip, ReadsTheVersionOverUsbAndFireWire)
{
    KovixTest::RetriedSteps([&] {
        struct Case
        {
            const char* drive;
            Kovix::VuDeviceInterface bus;
            const char* version;
        };
        const Case cases[] = {
            {"asm1153", Kovix::VuDeviceInterfaceUSB, "010203.04.05.06"},
            {"asm1051e", Kovix::VuDeviceInterfaceFireWire, "0A1B2C.3D.4E.5F"},
            // No 105x chip: the drive refuses the block with CHECK CONDITION.
            {"plain", Kovix::VuDeviceInterfaceUSB, ""},
            {"asm1092", Kovix::VuDeviceInterfaceUSB, ""},
        };
        // One chip object serves every drive and bus, so the version must come from the drive at
        // hand and not from an earlier answer.
        Kovix::VuFirmwareChipAsmedia1153 chip;
        for (const Case& c : cases)
            EXPECT_EQ(chip.firmwareVersion(Drive(c.drive, c.bus).get()), c.version) << c.drive;

        // A drive that cannot be opened gives the same empty version as one without the chip.
        Simulated("asm1153").injectFault({KovixSim::FaultKind::OpenRefused, 0, 0, 0});
        EXPECT_EQ(chip.firmwareVersion(Drive("asm1153").get()), "");
    });
}

TEST_F(AsmediaChip, ResetsTheChip)
{
    KovixTest::RetriedSteps([&] {
        Kovix::VuFirmwareChipAsmedia1153 chip;
        // The counter runs on while the hardware stays loaded, so the test compares with the value
        // before the reset and not with a fixed number.
        const unsigned before = Simulated("asm1153").state().bridgeResets;
        EXPECT_TRUE(chip.resetChip(Drive("asm1153").get()));
        EXPECT_EQ(Simulated("asm1153").state().bridgeResets, before + 1);
        EXPECT_FALSE(chip.resetChip(Drive("plain").get()));
    });
}

// Discovery merges reports into the drive on its own thread while an update ejects the drive's
// disks: the update reads them under the drive's guard, so it ejects the disks of one report
// and never one that a merge has freed. Run under AddressSanitizer and ThreadSanitizer too.
TEST_F(AsmediaChip, UpdateEjectsTheDisksOfOneReportWhileTheDriveIsMerged)
{
    DrivePtr drive = Drive("asm1153", Kovix::VuDeviceInterfaceUSB, {"disk7", "disk8"});
    const DrivePtr reports[] = {Drive("asm1153", Kovix::VuDeviceInterfaceUSB, {"disk5", "disk6"}),
                                Drive("asm1153", Kovix::VuDeviceInterfaceUSB, {"disk7", "disk8"})};
    std::atomic<bool> updating{true};
    std::thread discovery([&] {
        for (unsigned merge = 0; updating; ++merge) {
            drive->updateFromObject(reports[merge % 2].get());
            std::this_thread::yield();
        }
    });
    Kovix::VuFirmwareChipAsmedia1153 chip;
    const int updates = 50;
    for (int i = 0; i < updates; ++i)
        EXPECT_FALSE(chip.updateFirmware(drive.get(), path("missing.bin")));
    updating = false;
    discovery.join();

    std::istringstream log(commands());
    const std::string unmount = "/usr/sbin/diskutil unmountDisk /dev/";
    int ejected = 0;
    for (std::string first, second; std::getline(log, first) && std::getline(log, second); ++ejected) {
        const bool oneReport = (first == unmount + "disk5" && second == unmount + "disk6") ||
                               (first == unmount + "disk7" && second == unmount + "disk8");
        EXPECT_TRUE(oneReport) << first << " / " << second;
    }
    EXPECT_EQ(ejected, updates);
}

// Updates run with the framework application, so that the logger writes their step texts.
class AsmediaUpdate : public AsmediaChip
{
protected:
    void SetUp() override
    {
        // The scratch folder must exist before the logger is given a file in it.
        AsmediaChip::SetUp();
        _application = std::make_unique<Kovix::VuApplication>(std::vector<std::string>{"firmware-tests"});
        _application->start();
        _application->logger()->setType(Kovix::VuLoggerTypeFile, path("firmware.log"));
    }
    void TearDown() override
    {
        // The application stops before the base class deletes the folder that holds its log.
        _application->stop(0);
        _application.reset();
        AsmediaChip::TearDown();
    }

    // The update's log texts, in order, once `last` is among them (or after five seconds).
    // The log is emptied for the next update: the logger starts the file again.
    std::vector<std::string> updateTexts(const std::string& last)
    {
        const std::string marker = "VuFirmwareChipAsmedia::updateFirmware INFO : ";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::vector<std::string> texts;
        for (;;) {
            // Every round reads the file again from its start, so the texts of the round before
            // are dropped to avoid duplicates.
            texts.clear();
            std::ifstream in(path("firmware.log"));
            for (std::string line; std::getline(in, line);) {
                const size_t at = line.find(marker);
                if (at != std::string::npos)
                    texts.push_back(line.substr(at + marker.size()));
            }
            // At the deadline the texts found so far are returned, and the caller's comparison
            // then fails showing how far the update got.
            if (std::find(texts.begin(), texts.end(), last) != texts.end() ||
                std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::filesystem::remove(path("firmware.log"));
        return texts;
    }

private:
    std::unique_ptr<Kovix::VuApplication> _application;
};

// These four texts follow the order of the update steps. A run that fails logs the leading ones up
// to the step that failed and then its error.
const char kUnmounted[] = "_device->unmountDisk() => OK";
const char kImageBuilt[] = "generateFirmwareImage(firmwareFileName) => OK";
const char kImageOpened[] = "fopen(TEMP_BIN_DATA, \"rb\") => OK";
const char kConfigurationWritten[] =
    "writeConfigurationInEEPROM(configSize, (unsigned char *) &_configuration) => OK";

TEST_F(AsmediaUpdate, WritesTheWholeConfigurationBackThenTheFirmware)
{
    KovixTest::RetriedSteps([&] {
        // Both logs are removed first so that a repeated run does not see the lines of the one
        // before.
        std::filesystem::remove(path("commands.log"));
        std::filesystem::remove(path("firmware.log"));
        // 300 bytes counting down from 255 to 0 and then again from 255, so the content is neither
        // constant nor symmetric.
        std::vector<unsigned char> firmware(300);
        for (size_t i = 0; i < firmware.size(); ++i)
            firmware[i] = static_cast<unsigned char>(255 - i);
        WriteBytes(path("firmware.bin"), firmware);
        const KovixSim::DriveState before = Simulated("asm1153").state();
        // The last byte must not be zero, or a configuration cut short and padded with zeros would
        // still compare equal below.
        ASSERT_NE(before.bridgeConfiguration.back(), 0) << "the fixture fills the whole block";

        Kovix::VuFirmwareChipAsmedia1153 chip;
        // Only the update itself is captured: the configuration step reports on standard output,
        // while the other steps report through the logger.
        testing::internal::CaptureStdout();
        const bool updated = chip.updateFirmware(
            Drive("asm1153", Kovix::VuDeviceInterfaceUSB, {"disk7", "disk8"}).get(), path("firmware.bin"));
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(updated) << printed;

        const KovixSim::DriveState state = Simulated("asm1153").state();
        EXPECT_EQ(state.bridgeFirmware, firmware);
        EXPECT_EQ(state.bridgeConfiguration, before.bridgeConfiguration) << "all 128 bytes read and written back";
        // The configuration goes back unchanged, so only this counter can show that it was
        // written, and written once.
        EXPECT_EQ(state.bridgeConfigurationWrites, before.bridgeConfigurationWrites + 1);
        EXPECT_EQ(commands(),
                  "/usr/sbin/diskutil unmountDisk /dev/disk7\n/usr/sbin/diskutil unmountDisk /dev/disk8\n");
        // The temporary image is removed after a successful update as well as after the failures
        // tested below.
        EXPECT_FALSE(std::filesystem::exists(kImage));
        EXPECT_EQ(printed, "getConfiguration() => OK\n");
        EXPECT_EQ(updateTexts("writeFirmwareInEEPROM(fileSize, pDataBuf) => OK"),
                  (std::vector<std::string>{kUnmounted, kImageBuilt, kImageOpened, kConfigurationWritten,
                                            "writeFirmwareInEEPROM(fileSize, pDataBuf) => OK"}));
    });
}

TEST_F(AsmediaUpdate, ReportsEachFailedStep)
{
    KovixTest::RetriedSteps([&] {
        std::filesystem::remove(path("firmware.log"));
        WriteBytes(path("firmware.bin"), {0x10, 0x20, 0x30});
        const std::string configurationError = "*** Error - Asmedia105X::getConfiguration() - "
                                               "readConfigInEEPROM(deviceInfo, readLen, (unsigned char*) "
                                               "&_configuration).\n";
        const std::string failed = "*** Error - Asmedia1051::updateDevice(const string firmwareFileName) - ";
        struct Case
        {
            const char* what;
            const char* drive;
            const char* file;
            bool writeProtected;
            std::string printed;
            std::vector<std::string> texts;
        };
        // The cases go by how far the update gets: building the image, reading the configuration,
        // writing it, and writing the firmware. The expected log therefore never gets shorter from
        // one case to the next.
        const Case cases[] = {
            {"no firmware file", "asm1153", "missing.bin", false, "",
             {kUnmounted, failed + "generateFirmwareImage(firmwareFileName)."}},
            {"no 105x chip to read the configuration from", "plain", "firmware.bin", false, configurationError,
             {kUnmounted, kImageBuilt, kImageOpened, failed + "getConfiguration()."}},
            {"configuration refused", "asm1153", "firmware.bin", true, "getConfiguration() => OK\n",
             {kUnmounted, kImageBuilt, kImageOpened,
              failed + "Write configuration: Access to device EEPROM failed ! ***"}},
            // A 1053 image for a 1051E chip: the chip refuses it with CHECK CONDITION.
            {"image refused", "asm1051e", "firmware.bin", false, "getConfiguration() => OK\n",
             {kUnmounted, kImageBuilt, kImageOpened, kConfigurationWritten,
              failed + "Write firmware: Access to device EEPROM failed ! ***"}},
        };
        // The same 1053 object is used throughout, so a failed update must not spoil the next one.
        Kovix::VuFirmwareChipAsmedia1053 chip;
        for (const Case& c : cases) {
            std::filesystem::remove(path("commands.log"));
            // Drive state lasts from case to case, so the protection is set explicitly for each
            // one and switched off again at the end of the loop.
            Simulated(c.drive).change([&](KovixSim::DriveState& s) { s.bridgeWriteProtected = c.writeProtected; });
            // The bridge may still hold firmware from an earlier test, so the reference is read
            // now.
            const std::vector<uint8_t> firmwareBefore = Simulated(c.drive).state().bridgeFirmware;
            const Kovix::VuDeviceInterface bus = std::string(c.drive) == "asm1051e"
                                                     ? Kovix::VuDeviceInterfaceFireWire
                                                     : Kovix::VuDeviceInterfaceUSB;
            testing::internal::CaptureStdout();
            EXPECT_FALSE(chip.updateFirmware(Drive(c.drive, bus, {"disk9"}).get(), path(c.file))) << c.what;
            EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.what;
            // The failure text is the last one logged, so waiting for it means the earlier texts
            // are in the file too.
            EXPECT_EQ(updateTexts(c.texts.back()), c.texts) << c.what;
            // Unmounting is the first step, so the command is recorded even when the firmware file
            // is missing.
            EXPECT_EQ(commands(), "/usr/sbin/diskutil unmountDisk /dev/disk9\n") << c.what;
            EXPECT_FALSE(std::filesystem::exists(kImage)) << c.what;
            EXPECT_EQ(Simulated(c.drive).state().bridgeFirmware, firmwareBefore) << c.what;
            Simulated(c.drive).change([](KovixSim::DriveState& s) { s.bridgeWriteProtected = false; });
        }
    });
}

} // namespace
