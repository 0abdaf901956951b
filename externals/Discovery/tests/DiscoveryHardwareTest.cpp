// Discovery on the simulated hardware, wired as the daemon wires it, heard by a test client.
#include "DiscoveryTestSupport.h"
#include "TestHardware.h"

#include <KovixHardwareConfig.h>
#include <KovixPlatform/MountTable.h>
#include <KovixPlatform/Registry.h>
#include <KovixSim/Simulation.h>
#include <cstring>

using namespace Kovix;
using namespace DiscoveryTest;

static ::testing::Environment* const Framework =
    ::testing::AddGlobalTestEnvironment(new FrameworkEnvironment());

namespace {

using Events = std::vector<RecordingClient::Event>;

// The drive is present with a partition of that name that has a mount point.
auto MountedOn(const std::string& serial, const std::string& partition)
{
    return [serial, partition](const Events& events) {
        DriveSnapshot drive;
        if (!RecordingClient::Present(events, serial, &drive))
            return false;
        const PartitionSnapshot* found = drive.partition(partition);
        return found != nullptr && !found->mountPoint.empty();
    };
}

const uint64_t Block = 4096;

// Runs an empty event on each loop in turn, so that what each had queued, and posted on to the
// next, has run: the providers' loops, then the framework main loop for the manager, then again
// for the client it signalled.
void Drain(const std::vector<VuThreadEventLoop*>& loops)
{
    for (VuThreadEventLoop* loop : loops)
        RunOn(loop, [] {});
}

VuThreadEventLoop* MainLoop()
{
    return VuApplication::GetInstance()->mainThread();
}

// Reports made by hand, as the fill functions make them, of drives below a hub's ports.
VuDeviceDiskObject* HandMadeDrive(const std::string& serial, int port = 1)
{
    auto* device = new VuDeviceDiskObject(serial);
    device->initDeviceData(VuDeviceInterfaceUSB);
    device->setEntryPoint("IOService:/Hub@" + std::to_string(port) + "/" + serial);
    return device;
}

VuDisk* HandMadeDisk(const std::string& serial, const std::string& bsdName, int port = 1)
{
    auto* media = new VuDisk();
    media->setBSDName(bsdName);
    media->setEntryPoint("IOService:/Hub@" + std::to_string(port) + "/" + serial + "/Media");
    return media;
}

// Plays hand-made reports of a drive on the disk provider's loop, one step each: a/b the drive
// arrives at port 1/2, A/B it goes; d/e its disk at port 1/2 arrives, D/E that disk goes; p the
// disk's partition, mounted on "/Volumes/<serial>", appears, x it disappears.
void Play(VuDeviceDiskProvider* provider, const std::string& serial, const std::string& disk,
          const char* steps)
{
    auto* partition = new VuVolumePartitionObject(disk + "s1");
    partition->setBSDName(disk + "s1");
    partition->setPath("/Volumes/" + serial);
    partition->setSizes(10 * Block, 4 * Block);
    for (const char* step = steps; *step != 0; ++step) {
        const int port = std::strchr("beBE", *step) != nullptr ? 2 : 1;
        RunOn(provider, [&] {
            switch (*step) {
            case 'a':
            case 'b':
                provider->deviceDiskObjectUpdate(HandMadeDrive(serial, port));
                break;
            case 'A':
            case 'B':
                provider->deviceDiskObjectRemove(HandMadeDrive(serial, port));
                break;
            case 'd':
            case 'e':
                provider->diskUpdate(HandMadeDisk(serial, disk, port));
                break;
            case 'D':
            case 'E':
                provider->diskRemove(HandMadeDisk(serial, disk, port));
                break;
            case 'p':
                provider->volumePartitionAppeared(partition);
                break;
            default:
                provider->volumePartitionDisappeared(partition);
                break;
            }
        });
    }
    partition->release();
    Drain({provider, MainLoop(), MainLoop()});
}

} // namespace

// The machine of hardware/three-drives.xml, loaded for one test and taken away after it.
class SimulatedMachine
{
public:
    explicit SimulatedMachine(const char* file)
    {
        loaded = KovixSim::Simulation::instance().load(std::string(KOVIX_DISCOVERY_HARDWARE_DIR) + "/" + file,
                                                       &error);
    }
    ~SimulatedMachine()
    {
        KovixSim::Simulation::instance().clear();
        for (const auto& fileSystem : KovixPlatform::MountedFileSystems())
            KovixPlatform::UnmountFileSystem(fileSystem.from);
    }
    bool loaded = false;
    std::string error;
};

TEST(DiscoveryOnHardware, DrivesAppearWithTheirDisksAndPartitionsAndGo)
{
    SimulatedMachine machine("three-drives.xml");
    ASSERT_TRUE(machine.loaded) << machine.error;
    KovixSim::Simulation& simulation = KovixSim::Simulation::instance();
    ASSERT_TRUE(simulation.detach("usb-s2"));

    auto* client = new RecordingClient();
    {
        DiscoveryWiring wiring(client);
        const std::string usbSerial = "KVXDV0000001", fwSerial = "A4B5C00000ABCDE",
                          tbSerial = "7000012345678";
        ASSERT_TRUE(client->waitFor(MountedOn(usbSerial, "disk2s1")));
        ASSERT_TRUE(client->waitFor(MountedOn(fwSerial, "disk3s1")));
        ASSERT_TRUE(client->waitFor(MountedOn(tbSerial, "disk4s1")));

        DriveSnapshot drive;
        ASSERT_TRUE(client->present(usbSerial, &drive));
        EXPECT_EQ(drive.bus, VuDeviceInterfaceUSB);
        EXPECT_EQ(drive.vendorID, KOVIX_USB_VENDOR_ID);
        EXPECT_EQ(drive.productID, 0x5A04);
        EXPECT_EQ(drive.productName, "Duvo USB 3.0");
        EXPECT_EQ(drive.usbVersion, "3");
        EXPECT_EQ(drive.entryPoint, "IOService:/Platform/XHC1@14/Duvo@14100000");
        ASSERT_EQ(drive.disks.size(), 1u);
        EXPECT_EQ(drive.disks[0].bsdName, "disk2");
        EXPECT_EQ(drive.disks[0].capacity, 2000398934016u);
        EXPECT_EQ(drive.disks[0].sectorSize, 512u);
        EXPECT_EQ(drive.disks[0].vendorName, "Kovix");
        EXPECT_EQ(drive.disks[0].modelName, "Duvo Disk");
        const PartitionSnapshot* partition = drive.partition("disk2s1");
        EXPECT_EQ(partition->mountPoint, "/Volumes/Duvo");
        EXPECT_EQ(partition->total, 1000 * Block);
        EXPECT_EQ(partition->used, 750 * Block);

        ASSERT_TRUE(client->present(fwSerial, &drive));
        EXPECT_EQ(drive.bus, VuDeviceInterfaceFireWire);
        EXPECT_EQ(drive.vendorID, 0x4B5C) << "cut to 16 bits";
        EXPECT_EQ(drive.productID, 0x609E);
        EXPECT_EQ(drive.productName, "Kovix Quillo");
        EXPECT_EQ(drive.vendorName, "Kovix");
        ASSERT_EQ(drive.disks.size(), 1u);
        EXPECT_EQ(drive.disks[0].sectorSize, 4096u);
        EXPECT_EQ(drive.partition("disk3s1")->used, 0u);

        ASSERT_TRUE(client->present(tbSerial, &drive));
        EXPECT_EQ(drive.bus, VuDeviceInterfaceThunderbolt);
        EXPECT_EQ(drive.entryPoint, "IOService:/Platform/RP05@4/UPSB@0") << "the upstream port's PCI path";
        EXPECT_EQ(drive.vendorID, 7);
        EXPECT_EQ(drive.productID, 0x0012);
        EXPECT_EQ(drive.productName, "Octavo Thunderbolt");
        EXPECT_EQ(drive.vendorName, "Kovix");
        EXPECT_EQ(drive.pci.vendorID, 0x1DA5);
        EXPECT_EQ(drive.pci.deviceID, 0x0012);
        EXPECT_EQ(drive.pci.subsystemVendorID, 0x1DA5);
        EXPECT_EQ(drive.pci.subsystemID, 0x0101);
        EXPECT_EQ(drive.switchPath, "IOService:/Platform/NHI0@2/Switch@1");
        ASSERT_EQ(drive.disks.size(), 1u);
        EXPECT_EQ(drive.disks[0].bsdName, "disk4");
        EXPECT_EQ(drive.disks[0].modelName, "Octavo Disk");
        EXPECT_EQ(drive.partition("disk4s1")->total, 3000 * Block);

        // A partition mounted later arrives as an update of its drive.
        ASSERT_TRUE(simulation.mount("/dev/disk2s2", "/Volumes/Later", 100, 4096, 40));
        ASSERT_TRUE(simulation.attach("usb-s2"));
        ASSERT_TRUE(client->waitFor(MountedOn(usbSerial, "disk2s2")));
        ASSERT_TRUE(client->present(usbSerial, &drive));
        ASSERT_EQ(drive.disks.size(), 1u);
        EXPECT_EQ(drive.disks[0].partitions.size(), 2u);
        EXPECT_EQ(drive.partition("disk2s2")->used, 60 * Block);

        // A drive detached while running disappears (its file systems are unmounted first).
        ASSERT_TRUE(simulation.detach("usb"));
        ASSERT_TRUE(client->waitFor([&](const Events& events) {
            return RecordingClient::Count(events, Heard::Disappeared, usbSerial) == 1;
        }));
        const Events events = client->events();
        for (const auto& event : events)
            EXPECT_NE(event.snapshot.serial, "4C5300012307")
                << "another maker's drive never reaches the client";
        EXPECT_EQ(RecordingClient::Count(events, Heard::Appeared, usbSerial), 1u);
        EXPECT_EQ(RecordingClient::Count(events, Heard::Appeared, fwSerial), 1u);
        EXPECT_EQ(RecordingClient::Count(events, Heard::Appeared, tbSerial), 1u);
    }
    // Once unwired, nobody but the client holds a copy (the client is disconnected before the
    // manager hears the last drives go, as in the daemon's shutdown).
    EXPECT_EQ(client->leakedReferences(), std::vector<std::string>());
    client->dropReferences();
    client->release();
}

TEST(DiscoveryOnHardware, HotPlugUnderLoad)
{
    TestHardware hardware;
    auto* client = new RecordingClient();
    const int drives = 50;
    {
        DiscoveryWiring wiring(client);
        std::vector<io_registry_entry_t> devices;
        for (int i = 0; i < drives; ++i)
            devices.push_back(hardware.usbDrive("hot" + std::to_string(i), KOVIX_USB_VENDOR_ID, 0x5A04,
                                                {"disk" + std::to_string(100 + i), 1000, {}}));
        // The first half arrives at once; then each of them goes while one of the second half
        // arrives, and the second half goes too, all without waiting.
        const int half = drives / 2;
        for (int i = 0; i < half; ++i)
            hardware.attach(devices[i]);
        ASSERT_TRUE(client->waitFor([&](const Events& events) {
            for (int i = 0; i < half; ++i)
                if (!RecordingClient::Present(events, "HOT" + std::to_string(i)))
                    return false;
            return true;
        }));
        for (int i = 0; i < half; ++i) {
            hardware.attach(devices[half + i]);
            hardware.detach(devices[i]);
        }
        for (int i = half; i < drives; ++i)
            hardware.detach(devices[i]);
        // Notifications, the provider's loop, the manager and the client each keep their order:
        // once a last drive has come and gone, everything before it has been heard.
        io_registry_entry_t last =
            hardware.usbDrive("last", KOVIX_USB_VENDOR_ID, 0x5A04, {"disk199", 1000, {}});
        hardware.attach(last);
        ASSERT_TRUE(
            client->waitFor([](const Events& events) { return RecordingClient::Present(events, "LAST"); }));
        hardware.detach(last);
        ASSERT_TRUE(client->waitFor([](const Events& events) {
            return RecordingClient::Count(events, Heard::Disappeared, "LAST") == 1;
        }));
    }
    const Events events = client->events();
    for (int i = 0; i < drives; ++i) {
        // A drive of the second half that came and went before its arrival was handled is
        // never reported.
        const std::string serial = "HOT" + std::to_string(i);
        const size_t appeared = RecordingClient::Count(events, Heard::Appeared, serial);
        EXPECT_EQ(appeared, i < drives / 2 ? 1u : appeared) << serial;
        EXPECT_LE(appeared, 1u) << serial;
        EXPECT_EQ(RecordingClient::Count(events, Heard::Disappeared, serial), appeared) << serial;
        // Nothing after its disappearance, and the same copy throughout.
        const VuDeviceDiskObject* copy = nullptr;
        bool gone = false;
        for (const auto& event : events) {
            if (event.snapshot.serial != serial)
                continue;
            EXPECT_FALSE(gone) << serial << " heard after it went";
            if (copy == nullptr)
                copy = event.drive;
            EXPECT_EQ(event.drive, copy);
            gone = event.kind == Heard::Disappeared;
        }
    }
    EXPECT_EQ(client->leakedReferences(), std::vector<std::string>());
    client->dropReferences();
    client->release();
}

TEST(DiscoveryOnHardware, EntriesThatCannotBeReadAreNotReported)
{
    const CFTypeRef none = nullptr;
    TestHardware hardware;
    // USB devices without serial and with a serial that does not fit a registry string buffer,
    // a FireWire device without GUID, a Thunderbolt switch without UID.
    io_registry_entry_t noSerial = hardware.usbDrive("NONE", KOVIX_USB_VENDOR_ID, 0x5A04, {"disk20", 1, {}});
    KovixPlatform::SetEntryProperty(noSerial, "USB Serial Number", none);
    io_registry_entry_t longSerial =
        hardware.usbDrive(std::string(600, 'k'), KOVIX_USB_VENDOR_ID, 0x5A04, {"disk21", 1, {}});
    io_registry_entry_t noGuid = hardware.fireWireDrive(0, {"disk22", 1, {}});
    io_registry_entry_t noUid = hardware.thunderboltDrive(0, {"disk23", 1, {}});
    // A drive whose whole media has no BSD name, and one whose partitions cannot be named.
    io_registry_entry_t unnamed =
        hardware.usbDrive("UNNAMED", KOVIX_USB_VENDOR_ID, 0x5A04, {"disk25", 1, {}});
    KovixPlatform::SetEntryProperty(hardware.wholeMedia("disk25"), "BSD Name", none);
    io_registry_entry_t good =
        hardware.usbDrive("GOOD", KOVIX_USB_VENDOR_ID, 0x5A04, {"disk24", 1, {"disk24s1"}});
    for (io_registry_entry_t device : {noSerial, longSerial, noGuid, unnamed, good})
        hardware.attach(device);
    hardware.attach(noUid);
    hardware.mount("disk24s1", "/Volumes/GOOD", 10, 5);
    KovixPlatform::SetEntryProperty(hardware.attachPartition("disk24", "disk24s2"), "BSD Name", none);
    KovixPlatform::SetEntryProperty(hardware.attachPartition("disk24", "disk24s3"), "BSD Name",
                                    std::string(600, 'd'));

    auto* client = new RecordingClient();
    {
        DiscoveryWiring wiring(client);
        ASSERT_TRUE(client->waitFor(MountedOn("GOOD", "disk24s1")));
        ASSERT_TRUE(client->waitFor(
            [](const Events& events) { return RecordingClient::Present(events, "UNNAMED"); }));
        DriveSnapshot drive;
        ASSERT_TRUE(client->present("GOOD", &drive));
        ASSERT_EQ(drive.disks.size(), 1u);
        EXPECT_EQ(drive.disks[0].partitions.size(), 1u);
        ASSERT_TRUE(client->present("UNNAMED", &drive));
        EXPECT_TRUE(drive.disks.empty());
    }
    for (const auto& event : client->events())
        EXPECT_TRUE(event.snapshot.serial == "GOOD" || event.snapshot.serial == "UNNAMED")
            << event.snapshot.serial;
    client->dropReferences();
    client->release();
}

TEST(DiscoveryOnHardware, ADiskGoesToTheDriveWithTheLongestEntryPath)
{
    // A drive behind a hub of another drive: its disk lies below both drives' entries.
    TestHardware hardware;
    io_registry_entry_t outer = hardware.usbDrive("OUTER", KOVIX_USB_VENDOR_ID, 0x5A04, {"disk40", 1, {}});
    io_registry_entry_t inner = hardware.usbDrive("INNER", KOVIX_USB_VENDOR_ID, 0x5A06, {"disk41", 2, {}});
    hardware.attach(outer);
    hardware.attachBelow(inner, outer);
    auto* client = new RecordingClient();
    {
        DiscoveryWiring wiring(client, false);
        auto withDisk = [](const std::string& serial) {
            return [serial](const Events& events) {
                DriveSnapshot drive;
                return RecordingClient::Present(events, serial, &drive) && !drive.disks.empty();
            };
        };
        ASSERT_TRUE(client->waitFor(withDisk("OUTER")));
        ASSERT_TRUE(client->waitFor(withDisk("INNER")));
        DriveSnapshot drive;
        ASSERT_TRUE(client->present("OUTER", &drive));
        ASSERT_EQ(drive.disks.size(), 1u);
        EXPECT_EQ(drive.disks[0].bsdName, "disk40");
        ASSERT_TRUE(client->present("INNER", &drive));
        ASSERT_EQ(drive.disks.size(), 1u);
        EXPECT_EQ(drive.disks[0].bsdName, "disk41");
    }
    client->dropReferences();
    client->release();
}

TEST(DiscoveryOnHardware, ADiskBelowTwoDrivesOfOneEntryPathGoesToTheOneListedFirst)
{
    auto* client = new RecordingClient();
    {
        DiscoveryWiring wiring(client, false);
        auto newDrive = [](const std::string& serial) {
            auto* drive = new VuDeviceDiskObject(serial);
            drive->initDeviceData(VuDeviceInterfaceUSB);
            drive->setEntryPoint("IOService:/Hub@1");
            return drive;
        };
        auto* disk = new VuDisk();
        disk->setBSDName("disk90");
        disk->setEntryPoint("IOService:/Hub@1/Nub@1/IOMedia@disk90");
        RunOn(wiring.diskProvider, [&] {
            wiring.diskProvider->deviceDiskObjectUpdate(newDrive("FIRST"));
            wiring.diskProvider->deviceDiskObjectUpdate(newDrive("SECOND"));
            wiring.diskProvider->diskUpdate(disk);
        });
        // Both drives are pushed before the disk; whichever takes it is pushed after them.
        auto withDisk = [](const Events& events, const char* serial) {
            DriveSnapshot drive;
            return RecordingClient::Present(events, serial, &drive) && !drive.disks.empty();
        };
        // The manager copies a drive when its report runs, so the first drive may already show
        // the disk when it appears: wait for the second one too.
        ASSERT_TRUE(client->waitFor([&](const Events& events) {
            return (withDisk(events, "FIRST") || withDisk(events, "SECOND")) &&
                   RecordingClient::Present(events, "FIRST") && RecordingClient::Present(events, "SECOND");
        }));
        const Events events = client->events();
        EXPECT_TRUE(withDisk(events, "FIRST"));
        EXPECT_FALSE(withDisk(events, "SECOND"));
        EXPECT_TRUE(RecordingClient::Present(events, "SECOND"));
    }
    client->dropReferences();
    client->release();
}

TEST(DiscoveryOnHardware, AnUnreadableMountTableReportsNothingAndStaysArmed)
{
    ASSERT_TRUE(KovixPlatform::MountedFileSystems().empty());
    TestHardware hardware;
    io_registry_entry_t drive =
        hardware.usbDrive("TABLE", KOVIX_USB_VENDOR_ID, 0x5A04, {"disk30", 1, {"disk30s1"}});
    hardware.attach(drive);
    auto* client = new RecordingClient();
    {
        // Nothing is mounted when the media are first drained: the mount table cannot be
        // read and nothing is reported, but the iterator is emptied, so later media are heard.
        DiscoveryWiring wiring(client);
        ASSERT_TRUE(
            client->waitFor([](const Events& events) { return RecordingClient::Present(events, "TABLE"); }));
        hardware.mount("disk30s2", "/Volumes/LATER", 10, 5);
        hardware.attachPartition("disk30", "disk30s2");
        ASSERT_TRUE(client->waitFor(MountedOn("TABLE", "disk30s2")));
        DriveSnapshot snapshot;
        ASSERT_TRUE(client->present("TABLE", &snapshot));
        ASSERT_EQ(snapshot.disks.size(), 1u);
        EXPECT_EQ(snapshot.partition("disk30s1"), nullptr);
    }
    client->dropReferences();
    client->release();
}

TEST(DiscoveryOnHardware, APartitionUpdateInFlightDoesNotBringBackARemovedDrive)
{
    // The drive stays removed, or, when it is reported again at once, keeps what that new
    // report says (no disk yet).
    for (const bool reportedAgain : {false, true}) {
        SCOPED_TRACE(reportedAgain ? "reported again" : "removed");
        TestHardware hardware;
        io_registry_entry_t device =
            hardware.usbDrive("ghost", KOVIX_USB_VENDOR_ID, 0x5A04, {"disk80", 1, {"disk80s1"}});
        hardware.attach(device);
        auto* client = new RecordingClient();
        {
            DiscoveryWiring wiring(client, false);
            ASSERT_TRUE(client->waitFor([](const Events& events) {
                DriveSnapshot drive;
                return RecordingClient::Present(events, "GHOST", &drive) && !drive.disks.empty();
            }));
            auto* volume = new VuVolumePartitionObject("disk80s1");
            volume->setBSDName("disk80s1");
            VuDeviceDiskObject* removal = fillMacDeviceUSBObject(device);
            ASSERT_NE(removal, nullptr);
            // The partition is filed and its drive posted as updated; before that post runs,
            // the drive's removal is handled, as when the drive is unplugged at that moment.
            RunOn(wiring.diskProvider, [&] {
                wiring.diskProvider->volumePartitionAppeared(volume);
                wiring.diskProvider->deviceDiskObjectRemove(removal);
                if (reportedAgain)
                    wiring.diskProvider->deviceDiskObjectUpdate(fillMacDeviceUSBObject(device));
            });
            volume->release();
            // What the provider had queued is heard before a drive attached afterwards.
            hardware.attach(hardware.usbDrive("after", KOVIX_USB_VENDOR_ID, 0x5A04, {"disk81", 1, {}}));
            ASSERT_TRUE(client->waitFor(
                [](const Events& events) { return RecordingClient::Present(events, "AFTER"); }));
            const Events events = client->events();
            EXPECT_EQ(RecordingClient::Count(events, Heard::Appeared, "GHOST"), reportedAgain ? 2u : 1u);
            EXPECT_EQ(RecordingClient::Count(events, Heard::Disappeared, "GHOST"), 1u);
            DriveSnapshot drive;
            EXPECT_EQ(RecordingClient::Present(events, "GHOST", &drive), reportedAgain);
            if (reportedAgain) {
                EXPECT_TRUE(drive.disks.empty());
            }
        }
        client->dropReferences();
        client->release();
    }
}

// Nothing orders a drive's notification before its media's and its partition's: drives attached
// together, batch after batch, each arrive with their disk and their mounted volume. The first
// drive of a batch is heard before the others are plugged, so that the partitions of the others
// are read in the mount wait of the first one's, before the others themselves are drained.
TEST(DiscoveryOnHardware, DrivesAttachedTogetherEachArriveWithTheirDiskAndVolume)
{
    TestHardware hardware;
    auto* client = new RecordingClient();
    const int drives = 16;
    const int batches = 8;
    {
        DiscoveryWiring wiring(client);
        std::vector<io_registry_entry_t> devices;
        for (int i = 0; i < drives; ++i) {
            const std::string disk = "disk" + std::to_string(300 + i);
            devices.push_back(hardware.usbDrive("batch" + std::to_string(i), KOVIX_USB_VENDOR_ID, 0x5A04,
                                                {disk, 1000, {disk + "s1"}}));
            hardware.mount(disk + "s1", "/Volumes/B" + std::to_string(i), 10, 5);
        }
        // The drive with its one disk and that disk's partition, mounted.
        auto arrived = [](const Events& events, int i, DriveSnapshot& drive) {
            return RecordingClient::Present(events, "BATCH" + std::to_string(i), &drive) &&
                   drive.disks.size() == 1 && drive.disks[0].partitions.size() == 1 &&
                   drive.disks[0].partitions[0].mountPoint == "/Volumes/B" + std::to_string(i);
        };
        for (int batch = 0; batch < batches; ++batch) {
            hardware.attach(devices[0]);
            ASSERT_TRUE(client->waitFor([](const Events& events) {
                DriveSnapshot drive;
                return RecordingClient::Present(events, "BATCH0", &drive) && drive.disks.size() == 1;
            }));
            for (size_t i = 1; i < devices.size(); ++i)
                hardware.attach(devices[i]);
            ASSERT_TRUE(client->waitFor(
                [&](const Events& events) {
                    for (int i = 0; i < drives; ++i) {
                        DriveSnapshot drive;
                        if (!arrived(events, i, drive))
                            return false;
                    }
                    return true;
                },
                std::chrono::seconds(30)))
                << "batch " << batch << ":" << [&] {
                       std::string state;
                       const auto events = client->events();
                       for (int i = 0; i < drives; ++i) {
                           DriveSnapshot drive;
                           const bool present =
                               RecordingClient::Present(events, "BATCH" + std::to_string(i), &drive);
                           size_t volumes = 0;
                           for (const DiskSnapshot& disk : drive.disks)
                               volumes += disk.partitions.size();
                           state += " BATCH" + std::to_string(i) +
                                    (present ? "=" + std::to_string(drive.disks.size()) + "/" +
                                                   std::to_string(volumes)
                                             : "=absent");
                       }
                       return state;
                   }();
            for (io_registry_entry_t device : devices)
                hardware.detach(device);
            ASSERT_TRUE(client->waitFor([&](const Events& events) {
                for (int i = 0; i < drives; ++i) {
                    if (RecordingClient::Present(events, "BATCH" + std::to_string(i)))
                        return false;
                }
                return true;
            }));
        }
    }
    EXPECT_EQ(client->leakedReferences(), std::vector<std::string>());
    client->dropReferences();
    client->release();
}

// The registry may tell of a drive's media before the drive: here the Thunderbolt drive's PCI
// side, with its disk, is all delivered before its switch is attached.
TEST(DiscoveryOnHardware, AMediaToldBeforeItsDriveArrivesWithIt)
{
    TestHardware hardware;
    auto* client = new RecordingClient();
    {
        DiscoveryWiring wiring(client, false);
        io_registry_entry_t thunderbolt = hardware.thunderboltDrive(0x7000012345678LL, {"disk80", 1000, {}});
        ASSERT_TRUE(WaitForQuietRegistry());
        hardware.attach(thunderbolt);
        DriveSnapshot drive;
        ASSERT_TRUE(client->waitFor([&](const Events& events) {
            return RecordingClient::Present(events, "7000012345678", &drive) && drive.disks.size() == 1;
        })) << drive.disks.size()
            << " disks";
        EXPECT_EQ(drive.disks[0].bsdName, "disk80");
    }
    EXPECT_EQ(client->leakedReferences(), std::vector<std::string>());
    client->dropReferences();
    client->release();
}

// A drive pulled and plugged back while the notifications are held up (here by a Thunderbolt
// switch, whose report waits a second for its port), with first matches already on their way
// (another drive's): the new arrivals of the drive, its media and its partition are drained
// before the removals of the old ones, which then must take nothing away.
TEST(DiscoveryOnHardware, ARemovalDrainedAfterTheDriveIsBackTakesNothingAway)
{
    TestHardware hardware;
    io_registry_entry_t first =
        hardware.usbDrive("BACK", KOVIX_USB_VENDOR_ID, 0x5A04, {"disk90", 1000, {"disk90s1"}});
    io_registry_entry_t second =
        hardware.usbDrive("BACK", KOVIX_USB_VENDOR_ID, 0x5A04, {"disk90", 1000, {"disk90s1"}});
    io_registry_entry_t other = hardware.usbDrive("OTHER", KOVIX_USB_VENDOR_ID, 0x5A04, {"disk91", 1000, {}});
    hardware.mount("disk90s1", "/Volumes/BACK", 10, 5);
    auto* client = new RecordingClient();
    {
        DiscoveryWiring wiring(client);
        hardware.attach(first);
        io_registry_entry_t thunderbolt = hardware.thunderboltDrive(0x7000012345678LL, {"disk92", 1000, {}});
        ASSERT_TRUE(client->waitFor(MountedOn("BACK", "disk90s1")));
        ASSERT_TRUE(WaitForQuietRegistry());

        hardware.attach(thunderbolt);
        hardware.attach(other);
        hardware.detach(first);
        hardware.attach(second);

        ASSERT_TRUE(client->waitFor([](const Events& events) {
            return RecordingClient::Present(events, "7000012345678") &&
                   RecordingClient::Present(events, "OTHER");
        }));
        ASSERT_TRUE(WaitForQuietRegistry());
        RunOn(wiring.volumeProvider, [] {});
        RunOn(VuApplication::GetInstance()->mainThread(), [] {});
        RunOn(wiring.diskProvider, [] {});
        RunOn(VuApplication::GetInstance()->mainThread(), [] {});
        DriveSnapshot back;
        ASSERT_TRUE(client->present("BACK", &back)) << "the drive plugged back is gone";
        ASSERT_EQ(back.disks.size(), 1u);
        EXPECT_EQ(back.disks[0].bsdName, "disk90");
        const PartitionSnapshot* partition = back.partition("disk90s1");
        ASSERT_NE(partition, nullptr);
        EXPECT_EQ(partition->mountPoint, "/Volumes/BACK");
    }
    EXPECT_EQ(client->leakedReferences(), std::vector<std::string>());
    client->dropReferences();
    client->release();
}

// A disk reported before its drive is kept, filed when the drive comes and released when its
// media goes first.
TEST(DiscoveryOnHardware, ADiskReportedBeforeItsDriveWaitsForIt)
{
    auto* client = new RecordingClient();
    {
        DiscoveryWiring wiring(client, false);
        VuDeviceDiskProvider* provider = wiring.diskProvider;
        auto drive = [](const std::string& serial) { return HandMadeDrive(serial); };
        auto disk = [](const std::string& serial, const std::string& bsdName) {
            return HandMadeDisk(serial, bsdName);
        };

        RunOn(provider, [&] { provider->diskUpdate(disk("EARLY", "disk60")); });
        RunOn(provider, [&] { provider->deviceDiskObjectUpdate(drive("EARLY")); });
        // Gone before its drive: nothing left to file.
        RunOn(provider, [&] { provider->diskUpdate(disk("GONE", "disk61")); });
        RunOn(provider, [&] { provider->diskRemove(disk("GONE", "disk61")); });
        RunOn(provider, [&] { provider->deviceDiskObjectUpdate(drive("GONE")); });

        DriveSnapshot early, gone;
        ASSERT_TRUE(client->waitFor([&](const Events& events) {
            return RecordingClient::Present(events, "EARLY", &early) &&
                   RecordingClient::Present(events, "GONE", &gone);
        }));
        ASSERT_EQ(early.disks.size(), 1u);
        EXPECT_EQ(early.disks[0].bsdName, "disk60");
        EXPECT_TRUE(gone.disks.empty());
    }
    EXPECT_EQ(client->leakedReferences(), std::vector<std::string>());
    client->dropReferences();
    client->release();
}

// A mounted partition reported before its disk, or before its disk's drive, waits: it is filed
// when its disk is, and released when it goes first.
TEST(DiscoveryOnHardware, APartitionReportedBeforeItsDiskWaitsForIt)
{
    struct Order
    {
        const char* serial;
        const char* steps; // as Play's
        bool filed;
    };
    const Order orders[] = {{"PDA", "pda", true}, {"PAD", "pad", true}, {"PXAD", "pxad", false}};
    auto* client = new RecordingClient();
    {
        DiscoveryWiring wiring(client, false);
        for (const Order& order : orders) {
            const std::string disk = "disk" + std::to_string(60 + (&order - orders));
            Play(wiring.diskProvider, order.serial, disk, order.steps);
            DriveSnapshot drive;
            ASSERT_TRUE(client->present(order.serial, &drive)) << order.steps;
            ASSERT_EQ(drive.disks.size(), 1u) << order.steps;
            const PartitionSnapshot* filed = drive.partition(disk + "s1");
            EXPECT_EQ(filed != nullptr, order.filed) << order.steps;
            if (filed != nullptr) {
                EXPECT_EQ(filed->mountPoint, "/Volumes/" + std::string(order.serial));
                EXPECT_EQ(filed->used, 4 * Block);
            }
        }
    }
    EXPECT_EQ(client->leakedReferences(), std::vector<std::string>());
    client->dropReferences();
    client->release();
}

// A drive plugged into another port comes back as another service with the same serial and
// disk names, and the reports of the two ports interleave: the removal at one port takes the
// entry of that port only, the entry of the other arrives again, and a partition filed under the
// disk of the port it left is filed again under the disk of the port it is at.
TEST(DiscoveryOnHardware, ADriveMovedToAnotherPortKeepsItsVolume)
{
    struct Move
    {
        const char* serial;
        const char* steps; // as Play's
        int at;            // the port it ends at
    };
    const Move moves[] = {
        {"MOVEDA", "adbpDAe", 2}, // its partition filed under the old port's disk, which goes first
        {"MOVEDB", "adbpeDA", 2}, // the new port's disk comes before the old one goes
        {"MOVEDC", "adpbeEB", 1}, // back at its first port while the second port's reports drain
    };
    auto* client = new RecordingClient();
    {
        DiscoveryWiring wiring(client, false);
        for (const Move& move : moves) {
            const std::string disk = "disk" + std::to_string(50 + (&move - moves));
            Play(wiring.diskProvider, move.serial, disk, move.steps);
            DriveSnapshot drive;
            ASSERT_TRUE(client->present(move.serial, &drive)) << move.steps << ": the drive is gone";
            EXPECT_EQ(drive.entryPoint, "IOService:/Hub@" + std::to_string(move.at) + "/" + move.serial)
                << move.steps;
            ASSERT_EQ(drive.disks.size(), 1u) << move.steps;
            const PartitionSnapshot* filed = drive.partition(disk + "s1");
            ASSERT_NE(filed, nullptr) << move.steps << ": the volume is gone";
            EXPECT_EQ(filed->mountPoint, "/Volumes/" + std::string(move.serial));
        }
    }
    EXPECT_EQ(client->leakedReferences(), std::vector<std::string>());
    client->dropReferences();
    client->release();
}

// The controller keeps the copy of a drive it was told of until its main thread gets to it,
// which may be after the drive has gone and come back. That copy shares the partitions of the
// disks it was made from, and releasing it does not take away the partition listed now.
TEST(DiscoveryOnHardware, AnOldCopyOfADriveReleasedLateTakesNoPartitionAway)
{
    TestHardware hardware;
    io_registry_entry_t device =
        hardware.usbDrive("late", KOVIX_USB_VENDOR_ID, 0x5A04, {"disk85", 1000, {"disk85s1"}});
    hardware.mount("disk85s1", "/Volumes/LATE", 10, 5);
    hardware.attach(device);
    auto* client = new RecordingClient();
    {
        DiscoveryWiring wiring(client);
        ASSERT_TRUE(client->waitFor(MountedOn("LATE", "disk85s1")));
        const VuDeviceDiskObject* held = nullptr;
        for (const RecordingClient::Event& event : client->events()) {
            if (event.snapshot.serial == "LATE")
                held = event.drive;
        }
        ASSERT_NE(held, nullptr);
        VuDiscoveryObject* old = nullptr;
        {
            VuDeviceDiskObject::ReadGuard guard(held);
            old = held->getCopy();
        }

        // Pulled with its volume still mounted, and plugged in again.
        hardware.detach(device);
        ASSERT_TRUE(client->waitFor([](const Events& events) {
            return RecordingClient::Count(events, Heard::Disappeared, "LATE") == 1;
        }));
        ASSERT_TRUE(WaitForQuietRegistry());
        hardware.attach(device);
        ASSERT_TRUE(client->waitFor([](const Events& events) {
            return RecordingClient::Count(events, Heard::Appeared, "LATE") == 2 &&
                   MountedOn("LATE", "disk85s1")(events);
        }));
        ASSERT_TRUE(WaitForQuietRegistry());

        old->release();
        // What the release asked of the volume provider has gone all the way to the client.
        Drain({wiring.volumeProvider, MainLoop(), wiring.diskProvider, wiring.diskProvider, MainLoop(),
               MainLoop()});
        DriveSnapshot drive;
        ASSERT_TRUE(client->present("LATE", &drive));
        const PartitionSnapshot* partition = drive.partition("disk85s1");
        ASSERT_NE(partition, nullptr) << "the partition is gone";
        EXPECT_EQ(partition->mountPoint, "/Volumes/LATE");
    }
    EXPECT_EQ(client->leakedReferences(), std::vector<std::string>());
    client->dropReferences();
    client->release();
}

// Arrival and removal come through two notifications drained on their own: a report goes on
// only while it agrees with the registry as it is, whether the device came back as the same
// service or, as the system gives it, as a new service with the same serial at the same path.
TEST(DiscoveryOnHardware, ReportsGoOnOnlyWhileTheyAgreeWithTheRegistry)
{
    TestHardware hardware;
    io_registry_entry_t first = hardware.usbDrive("BACK", KOVIX_USB_VENDOR_ID, 0x5A04, {"disk70", 1000, {}});
    io_registry_entry_t second = hardware.usbDrive("BACK", KOVIX_USB_VENDOR_ID, 0x5A04, {"disk70", 1000, {}});
    auto current = [](bool arrival, io_registry_entry_t service) {
        VuNotifiedServices services(arrival);
        IOObjectRetain(service);
        return services.current(service);
    };

    hardware.attach(first);
    const std::string at = KovixPlatform::EntryPath(first);
    const std::string mediaPath = KovixPlatform::EntryPath(hardware.wholeMedia("disk70"));
    ASSERT_FALSE(mediaPath.empty());
    EXPECT_TRUE(IsMediaBack(mediaPath));
    EXPECT_TRUE(current(true, first));
    EXPECT_FALSE(current(false, first)) << "a removal of a service that is there";
    {
        VuNotifiedServices services(true);
        IOObjectRetain(first);
        IOObjectRetain(first);
        EXPECT_TRUE(services.current(first));
        EXPECT_FALSE(services.current(first)) << "one service twice in one drain";
    }

    hardware.detach(first);
    EXPECT_FALSE(current(true, first)) << "an arrival of a service that has gone";
    EXPECT_TRUE(current(false, first));
    EXPECT_FALSE(IsDeviceBack("IOUSBHostDevice", "BACK", at));
    EXPECT_FALSE(IsMediaBack(mediaPath));

    hardware.attach(second);
    EXPECT_TRUE(current(false, first)) << "the first service itself stays gone";
    EXPECT_TRUE(IsDeviceBack("IOUSBHostDevice", "BACK", at));
    EXPECT_FALSE(IsDeviceBack("IOUSBHostDevice", "BACK", at + "0")) << "back at another port: moved";
    EXPECT_FALSE(IsDeviceBack("IOUSBHostDevice", "OTHER", at));
    EXPECT_FALSE(IsDeviceBack("IOFireWireDevice", "BACK", at));
    EXPECT_TRUE(IsMediaBack(mediaPath)) << "a new media at the same path";
    hardware.detach(second);
    EXPECT_FALSE(IsDeviceBack("IOUSBHostDevice", "BACK", at));
}
