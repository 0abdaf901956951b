// The transports end to end: the simulated registry, the pass-through driver and the ATA SMART
// plug-in, down to simulated drives that answer vendor request sectors.
#include <KovixPassThrough/KovixPassThroughRecords.h>
#include <KovixPlatform/Registry.h>
#include <KovixRefusedKeys.h>
#include <KovixSim/Simulation.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>

#include "ATAUtilities.h"
#include "SCSIUtilities.h"
#include "VuDeviceDiskObject.h"

namespace {

using Sector = std::array<unsigned char, 512>;
// The two words differ in their top byte alone, 0x4F against 0xA0. A drive answers one and refuses
// the other, depending on its model.
const unsigned long kRegisterWord = 0x4FC24F00;
const unsigned long kMultiInterfaceRegisterWord = 0xA0C24F00;

struct Released
{
    void operator()(const Kovix::VuObject* object) const { object->release(); }
};
using DrivePtr = std::unique_ptr<Kovix::VuDeviceDiskObject, Released>;

// A drive object as discovery reports it: bus record, product id and registry entry path.
DrivePtr driveObject(const std::string& serial, Kovix::VuDeviceInterface bus, const std::string& entryID,
                     uint16_t productID = 0)
{
    // The new object is owned by the pointer from the start, so it is released on every way out of
    // the test.
    DrivePtr drive(new Kovix::VuDeviceDiskObject(serial));
    drive->initDeviceData(bus);
    // The casts hold only because initDeviceData has just created the record for this bus. For
    // Thunderbolt and PCI the product id is ignored.
    if (bus == Kovix::VuDeviceInterfaceUSB)
        static_cast<Kovix::VuDeviceDiskDataUSB*>(drive->data())->productID = productID;
    if (bus == Kovix::VuDeviceInterfaceFireWire)
        static_cast<Kovix::VuDeviceDiskDataFireWire*>(drive->data())->productID = productID;
    // An empty entryID leaves the entry point unset, for tests that want none or set a path of
    // their own.
    if (!entryID.empty())
        drive->setEntryPoint(KovixPlatform::EntryPath(KovixSim::Simulation::instance().entry(entryID)));
    return drive;
}

// Bytes 0 to 7 hold the signature, byte 8 the 'W' of a request, byte 9 the sequence and byte 10
// the command; the rest is zero. A reply has 'R' in byte 8 and repeats the sequence and the
// command, which is how the tests match it to its request.
Sector vendorRequest(unsigned char sequence, unsigned char command)
{
    Sector s{};
    std::memcpy(s.data(), "KOVIX000", 8);
    s[8] = 'W';
    s[9] = sequence;
    s[10] = command;
    return s;
}

const unsigned char kGetCapabilities = 0x10;
const unsigned char kGetMetadata = 0x40;

// The serial is eight characters from byte 21 on. The length is given because no terminator is
// looked for.
std::string replySerial(const Sector& reply)
{
    return std::string(reinterpret_cast<const char*>(reply.data()) + 21, 8);
}

// One vendor exchange of 512-byte sectors over the SCSI transport.
int exchange(Kovix::SCSIUtilities& scsi, Sector& request, Sector& reply, unsigned long word = kRegisterWord)
{
    // The result is 0 when both commands went through and 1 when the transport failed. It says
    // nothing about the reply, which callers have to check themselves.
    return scsi.do_SCSI_ATA_WriteReadSmartLog_cmd(word, request.data(), 512, reply.data(), 512);
}

// Tries the lock on a second thread, because a lock still held by the calling thread would show
// only to another one. Five seconds without success count as held.
bool passThroughLockIsFree(const Kovix::VuDeviceDiskObject* drive)
{
    auto taken = std::async(std::launch::async, [drive] {
        drive->kextMutexLock();
        drive->kextMutexUnlock();
    });
    return taken.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

class Transports : public ::testing::Test
{
protected:
    // The simulated hardware is loaded once and shared by the tests of this fixture. Request
    // counts therefore carry over from test to test, and tests compare with a count taken
    // beforehand instead of a fixed number.
    static void SetUpTestSuite()
    {
        std::string error;
        ASSERT_TRUE(KovixSim::Simulation::instance().load(KOVIX_TRANSPORTS_HARDWARE, &error)) << error;
    }
    static void TearDownTestSuite() { KovixSim::Simulation::instance().clear(); }
    // Injected faults live in the shared drives, so they are cleared here, after failed tests too;
    // otherwise the next test would run against a faulty drive.
    void TearDown() override
    {
        for (const std::string& id : KovixSim::Simulation::instance().driveIDs())
            KovixSim::Simulation::instance().drive(id)->clearFaults();
    }

    // The id must be one of the loaded drives, as the pointer is used without a check.
    static KovixSim::SimulatedDrive& simulated(const std::string& id)
    {
        return *KovixSim::Simulation::instance().drive(id);
    }
    // A fault that stays until the test ends.
    static void inject(const std::string& id, KovixSim::FaultKind kind, uint32_t delayMs = 0)
    {
        KovixSim::Fault fault;
        fault.kind = kind;
        fault.delayMs = delayMs;
        simulated(id).injectFault(fault);
    }
};

} // namespace

// The register word reaches the drive in the command blocks: the FireWire drive is of a
// multi-interface model and refuses the other word, as the USB drive refuses its word.
TEST_F(Transports, ExchangeALogSectorOverUsbAndFireWire)
{
    struct Case
    {
        const char* drive;
        Kovix::VuDeviceInterface bus;
        const char* entry;
        uint16_t productID;
        unsigned long registerWord;
        bool answered;
    };
    const Case cases[] = {
        {"usb-a", Kovix::VuDeviceInterfaceUSB, "usb-a-device", 0x5A04, kRegisterWord, true},
        {"usb-a", Kovix::VuDeviceInterfaceUSB, "usb-a-device", 0x5A04, kMultiInterfaceRegisterWord, false},
        {"fw", Kovix::VuDeviceInterfaceFireWire, "fw-device", 0x609E, kMultiInterfaceRegisterWord, true},
        {"fw", Kovix::VuDeviceInterfaceFireWire, "fw-device", 0x609E, kRegisterWord, false},
    };
    for (const Case& c : cases) {
        DrivePtr drive = driveObject(c.drive, c.bus, c.entry, c.productID);
        Kovix::SCSIUtilities scsi(drive.get());
        const unsigned before = simulated(c.drive).requestCount();
        Sector request = vendorRequest(3, kGetCapabilities);
        Sector reply{};
        // A block the drive refuses fails the exchange and leaves the reply as it was.
        ASSERT_EQ(KovixTest::Retried([&] { return exchange(scsi, request, reply, c.registerWord); }),
                  c.answered ? 0 : 1)
            << c.drive;
        EXPECT_EQ(simulated(c.drive).requestCount(), before + (c.answered ? 1 : 0)) << c.drive;
        if (!c.answered) {
            EXPECT_EQ(reply, Sector{}) << c.drive;
            continue;
        }
        EXPECT_EQ(std::memcmp(reply.data(), "KOVIX000R\x03\x10\x00", 12), 0) << c.drive;
        EXPECT_EQ(reply[14], 4) << c.drive;
        EXPECT_EQ(reply[15], 0x21) << c.drive;
    }
}

TEST_F(Transports, ExchangeALogSectorOverThunderbolt)
{
    DrivePtr drive = driveObject("tb", Kovix::VuDeviceInterfaceThunderbolt, "tb-pci");
    // The constructor looks up the drive and prints what it finds, so the capture has to start
    // before the object is built.
    testing::internal::CaptureStdout();
    Kovix::ATAUtilities ata(drive.get());
    std::string printed = testing::internal::GetCapturedStdout();
    // rfind with position 0 tests for a prefix: it yields 0 only if the text begins with the path
    // line.
    EXPECT_EQ(printed.rfind("  Path   : IOService:/", 0), 0u) << printed;
    // Failed attempts print lines starting with "####", so their absence shows that the first
    // attempt connected.
    EXPECT_EQ(printed.find("####"), std::string::npos) << printed;

    Sector request = vendorRequest(9, kGetMetadata);
    Sector reply{};
    ASSERT_EQ(ata.do_ATA_WriteReadSmartLog_cmd(kRegisterWord, request.data(), 512, reply.data(), 512), 0);
    EXPECT_EQ(std::memcmp(reply.data(), "KOVIX000R\x09\x40", 11), 0);
    EXPECT_EQ(replySerial(reply), "KVXTB001");

    unsigned char identify[512] = {};
    EXPECT_EQ(ata.do_ATA_Identify_buff(0, identify, sizeof identify), 0);
}

TEST_F(Transports, ReachEachOfTwoDrivesOfOneModelThroughItsOwnInstance)
{
    // Both drives have the same model and product id, so the registry entry path is all that tells
    // them apart. Each turn uses one drive and checks that the other one's count has not moved.
    for (const char* id : {"usb-a", "usb-b"}) {
        const std::string other = std::string(id) == "usb-a" ? "usb-b" : "usb-a";
        const unsigned before = simulated(other).requestCount();
        DrivePtr drive = driveObject(id, Kovix::VuDeviceInterfaceUSB, std::string(id) + "-device", 0x5A04);
        Kovix::SCSIUtilities scsi(drive.get());
        Sector request = vendorRequest(1, kGetMetadata);
        Sector reply{};
        ASSERT_EQ(KovixTest::Retried([&] { return exchange(scsi, request, reply); }), 0);
        EXPECT_EQ(replySerial(reply), std::string(id) == "usb-a" ? "KVXUSBA1" : "KVXUSBB1");
        EXPECT_EQ(simulated(other).requestCount(), before) << "a command for " << id << " reached " << other;
    }
}

// The instance below the drive's entry is only opened when its product id is the drive's.
TEST_F(Transports, OpenNoInstanceOfAnotherProductIDBelowTheDrive)
{
    // The entry is that of usb-a, which the other tests open with 0x5A04. With 0x5A05 the instance
    // below it does not match and the transport stays without a connection.
    DrivePtr drive = driveObject("usb-a", Kovix::VuDeviceInterfaceUSB, "usb-a-device", 0x5A05);
    Kovix::SCSIUtilities scsi(drive.get());
    Sector request = vendorRequest(1, kGetMetadata);
    Sector reply{};
    // Not wrapped in Retried, as failure is the expected outcome and repeating it would prove
    // nothing.
    EXPECT_EQ(exchange(scsi, request, reply), 1);
}

TEST_F(Transports, GiveAPciDriveNoConnectionAndNoLock)
{
    DrivePtr drive = driveObject("pci", Kovix::VuDeviceInterfacePCI, "");
    Sector request = vendorRequest(0, kGetCapabilities);
    Sector reply{};
    {
        // The lock is tested while the transport is alive: on a connected drive it would be held
        // until the destructor runs. The inner scope ends this transport before the ATA one is
        // built.
        Kovix::SCSIUtilities scsi(drive.get());
        EXPECT_TRUE(passThroughLockIsFree(drive.get()));
        EXPECT_EQ(exchange(scsi, request, reply), 1);
    }
    testing::internal::CaptureStdout();
    Kovix::ATAUtilities ata(drive.get());
    // The whole output is compared, so the message must appear exactly once: a wrong bus is turned
    // down at once and not tried ten times.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "#### Try to send ATA command to a device without Thunderbolt interface\n");
    EXPECT_TRUE(passThroughLockIsFree(drive.get()));
    EXPECT_EQ(ata.do_ATA_WriteReadSmartLog_cmd(kRegisterWord, request.data(), 512, reply.data(), 512), 1);
}

namespace {

// Two threads, each building the transport 20 times for three write-and-read pairs: no pair
// answers the other thread's request and no two operations overlap.
template <class Transport, class Operation>
void expectSerialised(const Kovix::VuDeviceDiskObject* drive, Operation operation)
{
    std::mutex logLock;
    std::vector<int> log; // +thread on entering an operation, -thread on leaving it
    std::atomic<int> mismatches{0};
    auto worker = [&](int thread) {
        for (int round = 0; round < 20; ++round) {
            // Built before the entry is logged, so a thread still waiting for the drive has not
            // written anything yet.
            Transport transport(drive);
            {
                std::lock_guard<std::mutex> guard(logLock);
                log.push_back(thread);
            }
            for (unsigned char sequence = 0; sequence < 3; ++sequence) {
                // Thread 1 uses sequences 16 to 18 and thread 2 uses 32 to 34. The ranges do not
                // meet, so a reply meant for the other thread shows in byte 9.
                Sector request =
                    vendorRequest(static_cast<unsigned char>(thread * 16 + sequence), kGetCapabilities);
                Sector reply{};
                if (KovixTest::Retried([&] { return operation(transport, request, reply); }) != 0 ||
                    reply[9] != request[9])
                    ++mismatches;
            }
            // Locals are destroyed in reverse order, so the leaving entry is written and logLock
            // released before the transport gives up the drive. Logging after that would let the
            // other thread's entry slip in between and look like an overlap.
            std::lock_guard<std::mutex> guard(logLock);
            log.push_back(-thread);
        }
    };
    std::thread first(worker, 1);
    std::thread second(worker, 2);
    first.join();
    second.join();
    EXPECT_EQ(mismatches, 0) << "a reply answered the other thread's request";
    // Two threads, 20 rounds and two entries per round make 80. The test stops here otherwise,
    // because the loop reads entries in pairs.
    ASSERT_EQ(log.size(), 80u);
    // Serialised rounds give 1, -1, 2, -2 in some order of pairs. An overlap such as 1, 2, -1, -2
    // fails at index 0, where 1 is compared with 2.
    for (size_t i = 0; i < log.size(); i += 2)
        EXPECT_EQ(log[i], -log[i + 1]) << "operations overlap at " << i;
}

} // namespace

TEST_F(Transports, SerialiseTwoThreadsOnOneDrive)
{
    // The object is shared by both threads, which is what makes them compete for one lock.
    DrivePtr usb = driveObject("usb-b", Kovix::VuDeviceInterfaceUSB, "usb-b-device", 0x5A04);
    expectSerialised<Kovix::SCSIUtilities>(usb.get(),
                                           [](Kovix::SCSIUtilities& scsi, Sector& request, Sector& reply) {
                                               return exchange(scsi, request, reply);
                                           });

    DrivePtr thunderbolt = driveObject("tb", Kovix::VuDeviceInterfaceThunderbolt, "tb-pci");
    testing::internal::CaptureStdout(); // each transport prints the path it found
    expectSerialised<Kovix::ATAUtilities>(
        thunderbolt.get(), [](Kovix::ATAUtilities& ata, Sector& request, Sector& reply) {
            return ata.do_ATA_WriteReadSmartLog_cmd(kRegisterWord, request.data(), 512, reply.data(), 512);
        });
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("####"), std::string::npos);
}

TEST_F(Transports, SendOnceMoreAfterFiveRefusedAcquires)
{
    // Another client holds the drive, so every acquire of the transport is refused.
    io_iterator_t services = 0;
    ASSERT_EQ(
        IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("KovixScsiType00"), &services),
        KERN_SUCCESS);
    const std::string devicePath =
        KovixPlatform::EntryPath(KovixSim::Simulation::instance().entry("usb-a-device"));
    // Stays 0 until a matching service has been opened; the loop and the assertion after it both
    // depend on that.
    io_connect_t holder = 0;
    while (io_service_t service = IOIteratorNext(services)) {
        // The slash keeps out an entry whose name merely begins with the same text, so the
        // instance has to lie below usb-a and not below another drive.
        if (!holder && KovixPlatform::EntryPath(service).rfind(devicePath + "/", 0) == 0) {
            EXPECT_EQ(IOServiceOpen(service, mach_task_self(), 0, &holder), KERN_SUCCESS);
        }
        // IOIteratorNext hands out a reference with each service. The loop therefore runs to the
        // end even after the holder is found, releasing the remaining ones.
        IOObjectRelease(service);
    }
    IOObjectRelease(services);
    ASSERT_NE(holder, 0u);
    // Every acquire draws a key from 0 to 7; the driver refuses 0, about one draw in eight.
    int acquired = 0;
    int refusedKeys = 0;
    // About 25 refusals are to be expected in 200 draws. The holder's own repeated acquires are
    // not refused for any other reason, which the sum below checks.
    for (int i = 0; i < 200; ++i) {
        const kern_return_t result = Kovix::TestAcquire(holder, 0xA1);
        acquired += result == KERN_SUCCESS;
        refusedKeys += result == kIOReturnBadArgument;
    }
    EXPECT_EQ(acquired + refusedKeys, 200);
    EXPECT_GT(refusedKeys, 0) << "the key is drawn afresh, 0 included";
    // Without a successful acquire the holder would not have the drive, and the rest of the test
    // would show nothing.
    ASSERT_GT(acquired, refusedKeys);

    DrivePtr drive = driveObject("usb-a", Kovix::VuDeviceInterfaceUSB, "usb-a-device", 0x5A04);
    {
        // The scope ends the transport while the holder still has the drive, so it never gets a
        // chance to acquire it.
        Kovix::SCSIUtilities scsi(drive.get());
        const unsigned before = simulated("usb-a").requestCount();
        Sector request = vendorRequest(0, kGetCapabilities);
        Sector reply{};
        EXPECT_EQ(exchange(scsi, request, reply), 1);
        // The failed exchange must not have reached the drive, not even with its write half.
        EXPECT_EQ(simulated("usb-a").requestCount(), before);
    }
    // Frees the shared drive for the tests that follow.
    IOServiceClose(holder);
}

TEST_F(Transports, SendWithTheEarlierAcquireWhenTheDriveRefusesToOpen)
{
    DrivePtr drive = driveObject("usb-a", Kovix::VuDeviceInterfaceUSB, "usb-a-device", 0x5A04);
    Kovix::SCSIUtilities scsi(drive.get());
    Sector request = vendorRequest(5, kGetCapabilities);
    Sector reply{};
    // This exchange has to succeed, since the record it leaves in the driver is what the rest of
    // the test runs on.
    ASSERT_EQ(KovixTest::Retried([&] { return exchange(scsi, request, reply); }), 0);

    // From now on every acquire is refused; the record the first one stored still admits the
    // commands, which go out after five attempts each, 5 ms apart.
    inject("usb-a", KovixSim::FaultKind::OpenRefused);
    const unsigned before = simulated("usb-a").requestCount();
    // A new sequence and a cleared reply make sure the answer checked below is not left over from
    // the first exchange.
    request = vendorRequest(6, kGetCapabilities);
    reply.fill(0);
    // A steady clock is used so that a change of the system time cannot distort the measured span.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(exchange(scsi, request, reply), 0);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(std::memcmp(reply.data(), "KOVIX000R\x06\x10", 11), 0);
    EXPECT_GT(simulated("usb-a").requestCount(), before);
    // An exchange is a write followed by a read. Each goes through five refused acquires of 5 ms,
    // which gives at least 50 ms.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2 * 5 * 5)) << "two rounds of five refused acquires";

    // Each acquire lists TEST UNIT READY and the command's own operation code, nothing else.
    const struct
    {
        const char* what;
        std::array<unsigned char, 12> cdb;
        unsigned long cdbLength;
        bool admitted;
    } cases[] = {
        {"TEST UNIT READY", {0x00}, 6, true},
        {"READ(10)", {0x28, 0, 0, 0, 0, 0, 0, 0, 1}, 10, false},
    };
    for (const auto& c : cases) {
        // A copy is needed because the table is const and the builder is handed a pointer to
        // modifiable bytes.
        std::array<unsigned char, 12> cdb = c.cdb;
        Sector block{};
        EXPECT_EQ(
            scsi.sendSCSICommand(scsi.get_OS_SCSI_buff(cdb.data(), c.cdbLength, block.data(), 512, true)),
            c.admitted ? 0 : 1)
            << c.what;
        // A task status of 0xFF means that no command completed, so this tells a refusal by the
        // driver from a command that ran and failed.
        EXPECT_EQ(scsi.lastTaskStatus() != 0xFF, c.admitted) << c.what << ": the command ran";
    }
}

TEST_F(Transports, FailWithinTheTimeOutWhenTheDriveDoesNotAnswer)
{
    inject("fw", KovixSim::FaultKind::NoAnswer, 100);
    DrivePtr drive = driveObject("fw", Kovix::VuDeviceInterfaceFireWire, "fw-device", 0x609E);
    Kovix::SCSIUtilities scsi(drive.get());
    Sector request = vendorRequest(0, kGetCapabilities);
    Sector reply{};
    // The default register word is one this model refuses, but a refused block would still give 0.
    // The 1 therefore comes from the missing answer.
    EXPECT_EQ(exchange(scsi, request, reply), 1);
}

TEST_F(Transports, FindNoSmartInterfaceAfterTenAttempts)
{
    const std::string tbPath = KovixPlatform::EntryPath(KovixSim::Simulation::instance().entry("tb-pci"));
    // The place of the SMART-capable service below the bridge, as the constructor prints it once
    // it has found it.
    const std::string servicePath = tbPath + "/SATA@0/IOAHCIBlockStorageDevice";
    struct Case
    {
        const char* what;
        std::string entryPath;
        bool refuseOpen;
        std::string attempt; // what each of the ten attempts prints before its closing line
    };
    // The three cases fail one step further each: the entry is not found, the entry has no
    // suitable service below it, and the service is found but cannot be opened.
    const Case cases[] = {
        {"no registry entry", "IOService:/Platform/PCI0@0/RP05@1C,4/NoSuchBridge@0", false,
         "#### ERROR no pciEntry\n"},
        {"no SMART-capable service", "IOService:/Platform/PCI0@0/NHI0@1C,2", false,
         "#### ERROR devport is NULL\n"},
        {"plug-in refused", tbPath, true, "  Path   : " + servicePath + "\n#### ERROR - kern error\n"},
    };
    for (const Case& c : cases) {
        // Built without an entry, because each case sets its own path on the next line.
        DrivePtr drive = driveObject("tb", Kovix::VuDeviceInterfaceThunderbolt, "");
        drive->setEntryPoint(c.entryPath);
        if (c.refuseOpen)
            inject("tb", KovixSim::FaultKind::OpenRefused);
        testing::internal::CaptureStdout();
        Kovix::ATAUtilities ata(drive.get());
        const std::string printed = testing::internal::GetCapturedStdout();
        // Cleared before the exchange below, which must fail all the same: a transport that could
        // not connect while being built does not try again later.
        simulated("tb").clearFaults();
        std::string expected;
        // The output must consist of exactly ten attempts, each with its own lines and the closing
        // one, and nothing before, between or after them.
        for (int i = 0; i < 10; ++i)
            expected += c.attempt +
                        "#### ERROR Try do send ATA command but ATAUtilities is not correctly initilized.\n";
        EXPECT_EQ(printed, expected) << c.what;
        Sector sector{};
        // One sector serves as request and reply, as nothing is sent or received.
        EXPECT_EQ(ata.do_ATA_WriteReadSmartLog_cmd(kRegisterWord, sector.data(), 512, sector.data(), 512), 1)
            << c.what;
    }
}

// An entry that a transport has found and that is missing now has gone with its drive: it is
// looked for once, not ten times, each of which would hold the drive's pass-through lock from
// the other threads that want the drive. Once back, the drive is reached as before.
TEST_F(Transports, LookOnceForAThunderboltEntryThatHasGone)
{
    DrivePtr drive = driveObject("tb", Kovix::VuDeviceInterfaceThunderbolt, "tb-pci");
    auto transportPrints = [&](int expectedResult) {
        testing::internal::CaptureStdout();
        Kovix::ATAUtilities ata(drive.get());
        const std::string printed = testing::internal::GetCapturedStdout();
        Sector request = vendorRequest(0, kGetCapabilities);
        Sector reply{};
        EXPECT_EQ(ata.do_ATA_WriteReadSmartLog_cmd(kRegisterWord, request.data(), 512, reply.data(), 512),
                  expectedResult);
        return printed;
    };
    const std::string reached = transportPrints(0);
    EXPECT_EQ(reached.find("####"), std::string::npos) << reached;

    ASSERT_TRUE(KovixSim::Simulation::instance().detach("tb-pci"));
    const std::string oneAttempt =
        "#### ERROR no pciEntry\n"
        "#### ERROR Try do send ATA command but ATAUtilities is not correctly initilized.\n";
    EXPECT_EQ(transportPrints(1), oneAttempt);
    EXPECT_EQ(transportPrints(1), oneAttempt) << "a later operation waits no longer for it";

    ASSERT_TRUE(KovixSim::Simulation::instance().attach("tb-pci"));
    EXPECT_EQ(transportPrints(0), reached);
}

TEST_F(Transports, LoseTheConnectionWhenTheDriveGoes)
{
    DrivePtr drive = driveObject("usb-b", Kovix::VuDeviceInterfaceUSB, "usb-b-device", 0x5A04);
    Sector request = vendorRequest(0, kGetCapabilities);
    Sector reply{};
    {
        Kovix::SCSIUtilities scsi(drive.get());
        // The drive goes while the transport is connected, so the exchange meets a connection
        // whose driver instance no longer exists.
        ASSERT_TRUE(KovixSim::Simulation::instance().detach("usb-b"));
        EXPECT_EQ(exchange(scsi, request, reply), 1);
    }
    // The old transport has ended with its scope by now. Later tests also need the drive to be
    // back.
    ASSERT_TRUE(KovixSim::Simulation::instance().attach("usb-b"));

    // A new object is built because the connection of the first belonged to the instance that went
    // away.
    Kovix::SCSIUtilities again(drive.get());
    EXPECT_EQ(KovixTest::Retried([&] { return exchange(again, request, reply); }), 0)
        << "a drive plugged in again gets a new driver instance";
}

TEST_F(Transports, SurviveTheDriveLeavingDuringAnOperation)
{
    // The delay of 100 ms makes it likely that the removal falls into the running write.
    inject("usb-b", KovixSim::FaultKind::Slow, 100);
    DrivePtr drive = driveObject("usb-b", Kovix::VuDeviceInterfaceUSB, "usb-b-device", 0x5A04);
    // Declared before the future, as the drive object is: the future's destructor waits for the
    // thread, so both outlive it even if an assertion ends the test early.
    std::promise<void> started;
    auto operation = std::async(std::launch::async, [&] {
        Kovix::SCSIUtilities scsi(drive.get());
        Sector request = vendorRequest(0, kGetCapabilities);
        Sector reply{};
        // Signalled after the transport is built, so the removal cannot come before the connection
        // is made.
        started.set_value();
        return exchange(scsi, request, reply);
    });
    started.get_future().wait();
    // The drive leaves before or while the slow write runs (a removal waits for a command in
    // flight): the exchange ends either way, as a whole or with the driver gone.
    ASSERT_TRUE(KovixSim::Simulation::instance().detach("usb-b"));
    // Waits for the operation before the drive is attached again, so the exchange cannot run into
    // the new instance.
    const int result = operation.get();
    EXPECT_TRUE(result == 0 || result == 1) << result;
    ASSERT_TRUE(KovixSim::Simulation::instance().attach("usb-b"));
}
