// The driver's commands against a simulated drive behind a kernel nub: data in both
// directions, CHECK CONDITION, the time-out cap and a drive that does not answer.
#include <KovixKernel/SimulatedSCSIDevice.h>
#include <KovixPlatform/Registry.h>
#include <KovixSim/Simulation.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "DriverFixture.h"

using namespace KextTest;

namespace {

// Holds a started driver with a simulated drive behind it and one connection that has acquired
// operation codes 0x00 and 0xA1, the two these tests send. A test may swap the device or inject a
// fault afterwards.
class KovixScsiType00Drive : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KovixSim::DriveState state;
        // The log sector test expects this value back in the reply.
        state.capabilities = 0x51;
        simulated = std::make_unique<KovixSim::SimulatedDrive>("usb", state);
        device = std::make_unique<KovixKernel::SimulatedSCSIDevice>(simulated.get());
        drive.nub()->setDevice(device.get());
        driver = drive.start();
        ASSERT_NE(driver, nullptr);
        connection = std::make_unique<Connection>(driver);
        ASSERT_EQ(connection->acquire(acquireRecord({0x00, 0xA1})), kIOReturnSuccess);
    }
    void TearDown() override
    {
        // The connection closes while the driver still runs. The nub then lets go of the device,
        // which is destroyed before drive and its nub are.
        connection.reset();
        drive.nub()->setDevice(nullptr);
    }

    // A SMART log sector through ATA PASS-THROUGH(12), written or read.
    IOReturn smartLog(bool write, UInt8* sector, _kovixSRBStatus* status)
    {
        // Bytes 1 to 3 differ between writing and reading; the other nine are the same.
        const UInt8 cdb[12] = {0xA1,
                               UInt8(write ? 0x0A : 0x08),
                               UInt8(write ? 0x06 : 0x0E),
                               UInt8(write ? 0xD6 : 0xD5),
                               1,
                               0,
                               0x4F,
                               0xC2,
                               0x4F,
                               0xB0,
                               0,
                               0};
        _kovixSRB srb = request(0xA1);
        std::memcpy(srb.cdb, cdb, sizeof cdb);
        // The SRB states the direction apart from the CDB, so both have to follow the write flag
        // together.
        srb.transferDirection = write ? kKovixSRBToDevice : kKovixSRBFromDevice;
        srb.bufferAddress = reinterpret_cast<uintptr_t>(sector);
        srb.transferLength = 512;
        return connection->send(srb, status);
    }

    // Declared first and so destroyed last: its destructor terminates the driver after the
    // connection, the device and the simulated drive have gone.
    Drive drive = Drive::usb(KOVIX_USB_VENDOR_ID, KovixHardware::kAcceptedUSBProductIDs[0]);
    std::unique_ptr<KovixSim::SimulatedDrive> simulated;
    std::unique_ptr<KovixKernel::SimulatedSCSIDevice> device;
    KovixScsiType00* driver = nullptr;
    std::unique_ptr<Connection> connection;
};

} // namespace

TEST_F(KovixScsiType00Drive, CarriesALogSectorBothWays)
{
    UInt8 sector[512] = {};
    std::memcpy(sector, "KOVIX000W\x07\x10", 11); // GET_CAPABILITIES, sequence 7
    _kovixSRBStatus status;
    // A fill that is neither a good status nor empty sense, so the checks below can tell bytes
    // that were written from bytes left alone.
    std::memset(&status, 0xEE, sizeof status);
    ASSERT_EQ(smartLog(true, sector, &status), kIOReturnSuccess);
    EXPECT_EQ(status.taskStatus, 0);
    // After a command that ends well the sense is 32 zero bytes, not the old fill.
    EXPECT_EQ(std::vector<UInt8>(status.senseData, status.senseData + 32), std::vector<UInt8>(32, 0));
    EXPECT_EQ(status.reserved[0], 0xEE) << "reserved bytes are not written";

    UInt8 reply[512] = {};
    ASSERT_EQ(smartLog(false, reply, &status), kIOReturnSuccess);
    // The reply repeats the request's header with R in place of W at offset 8, and the same two
    // bytes after it.
    EXPECT_EQ(std::memcmp(reply, "KOVIX000R\x07\x10", 11), 0);
    EXPECT_EQ(reply[14], 4);
    EXPECT_EQ(reply[15], 0x51);
}

TEST_F(KovixScsiType00Drive, RunsACommandWithoutData)
{
    _kovixSRBStatus status;
    std::memset(&status, 0xEE, sizeof status);
    EXPECT_EQ(connection->send(request(0x00, 6), &status), kIOReturnSuccess);
    EXPECT_EQ(status.taskStatus, 0);
}

TEST_F(KovixScsiType00Drive, ReturnsCheckConditionAsSuccessWithTheSense)
{
    KovixSim::Fault fault;
    fault.kind = KovixSim::FaultKind::CheckCondition;
    fault.value = 5; // illegal request
    simulated->injectFault(fault);
    _kovixSRBStatus status;
    std::memset(&status, 0, sizeof status);
    // The transport worked and the drive answered, so the call succeeds; the client learns of the
    // refusal from taskStatus 2, which is CHECK CONDITION.
    EXPECT_EQ(connection->send(request(0x00, 6), &status), kIOReturnSuccess);
    EXPECT_EQ(status.taskStatus, 2);
    // The mask drops the top bit, the VALID flag, so 0x70 and 0xF0 both pass.
    EXPECT_EQ(status.senseData[0] & 0x7F, 0x70) << "fixed-format sense";
    EXPECT_EQ(status.senseData[2] & 0x0F, 5);
}

TEST_F(KovixScsiType00Drive, CapsTheTimeOutAtSixtySeconds)
{
    // Seconds in, milliseconds out: 10 gives 10 * 1000 = 10000. The values 60 and 61 sit on either
    // side of the limit, and 255 is the most the one-byte field can hold.
    const std::pair<UInt8, UInt32> cases[] = {
        {10, 10000}, {60, 60000}, {61, 60000}, {200, 60000}, {255, 60000}};
    for (const auto& c : cases) {
        _kovixSRB srb = request(0x00, 6);
        srb.timeoutSeconds = c.first;
        ASSERT_EQ(connection->send(srb), kIOReturnSuccess);
        // Read from the nub's record of the last task, so no case has to wait for its time-out.
        EXPECT_EQ(drive.nub()->lastTaskTimeout(), c.second) << int(c.first);
    }
}

TEST_F(KovixScsiType00Drive, FailsWithATimeOutWhenTheDriveDoesNotAnswer)
{
    KovixSim::Fault fault;
    fault.kind = KovixSim::FaultKind::NoAnswer;
    fault.delayMs = 50; // the host gives up after this long
    simulated->injectFault(fault);
    _kovixSRBStatus status;
    std::memset(&status, 0xEE, sizeof status);
    EXPECT_EQ(connection->send(request(0x00, 6), &status), kIOReturnTimeout);
    EXPECT_EQ(status.taskStatus, 0xEE) << "the status record is written only for a completed command";

    simulated->clearFaults();
    // The same connection works again without a new acquire, so a time-out must not drop the
    // client's list.
    EXPECT_EQ(connection->send(request(0x00, 6), &status), kIOReturnSuccess);
}

TEST_F(KovixScsiType00Drive, AnswersBusyWhenTheDeviceDoesNotRespond)
{
    // A device object without a drive behind it plays hardware that is present but mute, unlike
    // the null device further down.
    KovixKernel::SimulatedSCSIDevice silent(nullptr);
    drive.nub()->setDevice(&silent);
    EXPECT_EQ(connection->send(request(0x00, 6)), kIOReturnBusy);
    // Also takes the nub's pointer off silent, which is destroyed at the end of this test body,
    // before TearDown() runs.
    drive.nub()->setDevice(nullptr);
    EXPECT_EQ(connection->send(request(0x00, 6)), kIOReturnIOError) << "no device at all";
}

namespace {

// Both drives have a nub of peripheral type 0, so the personality matches both. The vendor and
// product ids on the parent device set them apart, and the driver itself has to turn the stick
// down.
const char kRegistryHardware[] = R"(<hardware>
  <entry class="IOPlatformExpertDevice IOService" name="Platform">
    <entry class="AppleUSBXHCI IOUSBHostController IOService" name="XHC1" location="14"/>
  </entry>
  <drive id="ours" capabilities="led">
    <entry id="ours-device" parent="IOService:/Platform/XHC1@14" class="IOUSBHostDevice IOService"
           name="Duvo" location="14100000">
      <property key="idVendor" type="number">0x3A5C</property>
      <property key="idProduct" type="number">0x5A04</property>
      <entry id="ours-nub" class="IOSCSIPeripheralDeviceNub IOService" name="IOSCSIPeripheralDeviceNub">
        <property key="Peripheral Device Type" type="number">0</property>
      </entry>
    </entry>
  </drive>
  <drive id="stick" vendor="false">
    <entry parent="IOService:/Platform/XHC1@14" class="IOUSBDevice IOService" name="stick" location="14200000">
      <property key="idVendor" type="number">0x2F1E</property>
      <property key="idProduct" type="number">0x0C31</property>
      <entry class="IOSCSIPeripheralDeviceNub IOService" name="IOSCSIPeripheralDeviceNub">
        <property key="Peripheral Device Type" type="number">0</property>
      </entry>
    </entry>
  </drive>
</hardware>
)";

std::vector<std::string> driverPaths()
{
    std::vector<std::string> paths;
    io_iterator_t services = 0;
    // The call consumes the matching dictionary, so there is nothing to release for it.
    if (IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("KovixScsiType00"), &services) !=
        KERN_SUCCESS)
        return paths;
    // IOIteratorNext() hands over a reference with each service, released here once its path is
    // copied out.
    while (io_service_t service = IOIteratorNext(services)) {
        paths.push_back(KovixPlatform::EntryPath(service));
        IOObjectRelease(service);
    }
    IOObjectRelease(services);
    return paths;
}

io_connect_t openDriver(uint32_t type, kern_return_t* result)
{
    io_iterator_t services = 0;
    IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("KovixScsiType00"), &services);
    io_service_t service = IOIteratorNext(services);
    IOObjectRelease(services);
    io_connect_t connection = 0;
    *result = service ? IOServiceOpen(service, mach_task_self(), type, &connection) : kIOReturnNotFound;
    // An open connection does not need the caller's service reference, so it can go at once,
    // whether the open worked or not.
    if (service)
        IOObjectRelease(service);
    return connection;
}

class KovixScsiType00Registry : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(KovixSim::Simulation::instance().loadText(kRegistryHardware, "registry.xml", &error))
            << error;
    }
    // The simulation is one instance for the whole process, so a registry left loaded would show
    // up in the next test.
    void TearDown() override { KovixSim::Simulation::instance().clear(); }
};

} // namespace

TEST_F(KovixScsiType00Registry, StartsOneInstanceBelowEachOfTheMakersNubs)
{
    const std::string nub = KovixPlatform::EntryPath(KovixSim::Simulation::instance().entry("ours-nub"));
    std::vector<std::string> paths = driverPaths();
    ASSERT_EQ(paths.size(), 1u) << "the other maker's stick gets no instance";
    // rfind() with position 0 is a prefix test. The added slash keeps an entry whose name merely
    // begins like the nub's from passing.
    EXPECT_EQ(paths[0].rfind(nub + "/", 0), 0u) << paths[0];

    ASSERT_TRUE(KovixSim::Simulation::instance().detach("ours"));
    EXPECT_TRUE(driverPaths().empty());
    ASSERT_TRUE(KovixSim::Simulation::instance().attach("ours"));
    EXPECT_EQ(driverPaths().size(), 1u) << "a drive plugged in again gets a new instance, and only one";
}

TEST_F(KovixScsiType00Registry, ServesConnectionType0ThroughIOServiceOpen)
{
    kern_return_t result = KERN_SUCCESS;
    // The personality offers its user client for connection type 0, so type 1 must yield no
    // connection.
    EXPECT_EQ(openDriver(1, &result), 0u);
    EXPECT_NE(result, KERN_SUCCESS);

    io_connect_t connection = openDriver(0, &result);
    ASSERT_EQ(result, KERN_SUCCESS);
    _kovixScsiCmd record = acquireRecord({0x00});
    ASSERT_EQ(IOConnectCallStructMethod(connection, kKovixScsiType00Acquire, &record, sizeof record, nullptr,
                                        nullptr),
              KERN_SUCCESS);
    _kovixSRB srb = request(0x00, 6);
    _kovixSRBStatus status;
    std::memset(&status, 0, sizeof status);
    size_t statusSize = sizeof status;
    EXPECT_EQ(IOConnectCallStructMethod(connection, kKovixScsiType00SendSRB, &srb, sizeof srb, &status,
                                        &statusSize),
              KERN_SUCCESS);
    EXPECT_EQ(statusSize, sizeof status);

    // The drive leaves with the connection open: the connection answers, without a driver.
    ASSERT_TRUE(KovixSim::Simulation::instance().detach("ours"));
    // stop() has cleared fProvider, and ClientSendSRB() tests that before anything else, so the
    // acquired list no longer matters.
    EXPECT_EQ(IOConnectCallStructMethod(connection, kKovixScsiType00SendSRB, &srb, sizeof srb, &status,
                                        &statusSize),
              kIOReturnNotAttached);
    IOServiceClose(connection);
}

// The module version, where the bundle keeps it and where the running driver reports it.
TEST_F(KovixScsiType00Registry, CarriesAndReportsItsModuleVersion)
{
    std::ifstream file(KOVIX_KEXT_INFO_PLIST);
    ASSERT_TRUE(file.good()) << KOVIX_KEXT_INFO_PLIST;
    const std::string plist((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The version stands here twice and once more at the end of the test, so a new version means
    // changing three strings along with the property list.
    const struct
    {
        const char* key;
        const char* value;
    } keys[] = {{"CFBundleVersion", "1.1.9"},
                {"CFBundleShortVersionString", "1.1.9"},
                {"CFBundleExecutable", "KovixScsiType00"},
                {"CFBundlePackageType", "KEXT"}};
    for (const auto& k : keys) {
        std::smatch match;
        const std::regex entry(std::string("<key>") + k.key + "</key>\\s*<string>([^<]*)</string>");
        ASSERT_TRUE(std::regex_search(plist, match, entry)) << k.key;
        EXPECT_EQ(match[1].str(), k.value) << k.key;
    }

    io_iterator_t services = 0;
    ASSERT_EQ(
        IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("KovixScsiType00"), &services),
        KERN_SUCCESS);
    io_service_t service = IOIteratorNext(services);
    IOObjectRelease(services);
    ASSERT_NE(service, 0u);
    // A Create call: the property belongs to the caller and stays valid after the service is
    // released.
    CFTypeRef version =
        IORegistryEntryCreateCFProperty(service, CFSTR("CFBundleVersion"), kCFAllocatorDefault, 0);
    IOObjectRelease(service);
    ASSERT_NE(version, nullptr);
    char text[32] = {};
    const bool isText =
        CFGetTypeID(version) == CFStringGetTypeID() &&
        CFStringGetCString(static_cast<CFStringRef>(version), text, sizeof text, kCFStringEncodingUTF8);
    // The text is copied out by now, and releasing before the assertion keeps a failed check from
    // leaking the property.
    CFRelease(version);
    ASSERT_TRUE(isText);
    EXPECT_STREQ(text, "1.1.9");
}
