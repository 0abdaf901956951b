// The vendor command set end to end: the command object, the real transports, the simulated
// registry and driver, and simulated drives answering from their state.
#include "VuDeviceDiskData.h"
#include "VuDeviceDiskObject.h"
#include "VuKovixDevice.h"
#include "VuSCSIKovixCommand.h"

#include <KovixHardwareConfig.h>
#include <KovixPlatform/Registry.h>
#include <KovixRefusedKeys.h>
#include <KovixSim/Simulation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

using namespace Kovix;
using KovixSim::Fault;
using KovixSim::FaultKind;
using KovixTest::Retried;

namespace {

// Deleter for Drive. It gives the object back through release() instead of delete, so a Drive owns
// exactly the reference that came with new. unique_ptr skips the deleter when it holds null, so
// there is no null check.
struct Released
{
    void operator()(const VuObject* object) const { object->release(); }
};
using Drive = std::unique_ptr<VuDeviceDiskObject, Released>;

// A drive object as discovery reports it: the bus record and the registry entry path.
Drive driveObject(VuDeviceInterface bus, const std::string& entryID)
{
    // The order matters: initDeviceData(bus) sets up the record that data() returns, and the casts
    // below rely on that record being the one for the same bus. A bus without a case, such as PCI,
    // keeps whatever initDeviceData left in it.
    Drive drive(new VuDeviceDiskObject(entryID));
    drive->initDeviceData(bus);
    switch (bus) {
    case VuDeviceInterfaceUSB: {
        // An unchecked downcast, valid only because initDeviceData was called with this same bus
        // value just above. The same holds for the other two cases.
        auto* usb = static_cast<VuDeviceDiskDataUSB*>(drive->data());
        usb->vendorID = KOVIX_USB_VENDOR_ID;
        usb->productID = 0x5A04;
        break;
    }
    case VuDeviceInterfaceFireWire: {
        auto* fw = static_cast<VuDeviceDiskDataFireWire*>(drive->data());
        fw->vendorID = static_cast<uint16_t>(KOVIX_FIREWIRE_VENDOR_ID); // the registry value cut to the record's width
        fw->productID = 0x609E;
        // Apart from letter case, this is the idFW registered in SetUpTestSuite.
        // RegisterWordFollowsTheMultiInterfaceFlag expects the FireWire drive to get that model's
        // multi-interface word, so changing either string on its own breaks it.
        fw->productName = "Kovix Quillo";
        break;
    }
    case VuDeviceInterfaceThunderbolt: {
        auto* thb = static_cast<VuDeviceDiskDataThunderbolt*>(drive->data());
        thb->vendorID = KOVIX_THUNDERBOLT_VENDOR_ID;
        thb->productID = 0x0012;
        break;
    }
    default:
        break;
    }
    // An empty id means a drive with no registry entry, and the entry point is then left unset.
    // APciDriveAnswersTwoToEverything depends on this.
    if (!entryID.empty())
        drive->setEntryPoint(KovixPlatform::EntryPath(KovixSim::Simulation::instance().entry(entryID)));
    return drive;
}

// The simulation and the model list are global and set up once for the suite, so the tests share
// the simulated drives. SetUp takes a snapshot of each drive's state and TearDown puts it back,
// which lets a test change names, alert levels or members without affecting the next one.
class Commands : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        // The simulation has to be loaded before the first fixture is constructed, because the
        // Drive members look up their registry entries in it.
        ASSERT_TRUE(KovixSim::Simulation::instance().load(KOVIX_COMMANDS_HARDWARE, &error)) << error;
        // The model entry that marks a matching FireWire drive as multi-interface. It goes into a
        // global list, so TearDownTestSuite has to empty that list again.
        VuKovixDeviceStruct quillo;
        quillo.idFW = "KOVIX QUILLO";
        quillo.isMultiInterface = true;
        VuKovixDevice::addKovixDevice(quillo);
    }
    static void TearDownTestSuite()
    {
        KovixSim::Simulation::instance().clear();
        VuKovixDevice::removeAllKovixDevices();
    }
    void SetUp() override
    {
        // Each test starts from the file's state.
        for (const char* id : {"usb", "fw", "tb"})
            initial_[id] = simulated(id).state();
    }
    void TearDown() override
    {
        // Faults and reply filters are removed as well as the state. Several filters capture test
        // locals by reference, and one left installed would be called by the next test's requests
        // after those locals are gone.
        for (auto& [id, state] : initial_) {
            simulated(id).clearFaults();
            simulated(id).setReplyFilter({});
            simulated(id).setState(state);
        }
    }

    // Simulated drives go by the short ids "usb", "fw" and "tb", while the drive objects use
    // registry entry ids such as "usb-device". The id must exist in the loaded hardware file,
    // since the pointer is dereferenced at once.
    static KovixSim::SimulatedDrive& simulated(const std::string& id)
    {
        return *KovixSim::Simulation::instance().drive(id);
    }

    // Member initializers run for each test, after SetUpTestSuite and before SetUp, so every test
    // gets new drive objects whose entries already exist in the simulation.
    Drive usb = driveObject(VuDeviceInterfaceUSB, "usb-device");
    Drive fw = driveObject(VuDeviceInterfaceFireWire, "fw-device");
    Drive tb = driveObject(VuDeviceInterfaceThunderbolt, "tb-pci");

private:
    // State of each simulated drive at the start of the test, keyed by short id. TearDown walks
    // this map, so a drive missing from SetUp's list would not be restored.
    std::map<std::string, KovixSim::DriveState> initial_;
};

} // namespace

TEST_F(Commands, CapabilitiesOnEveryBus)
{
    // The three drives report different masks, so a request that went to the wrong drive would
    // show up as a wrong value: 0x31 has bits 0, 4 and 5 set, 0x45 has bits 0, 2 and 6.
    const struct
    {
        const char* what;
        const VuDeviceDiskObject* drive;
        unsigned int expected;
    } cases[] = {{"usb", usb.get(), 0xFF}, {"firewire", fw.get(), 0x31}, {"thunderbolt", tb.get(), 0x45}};
    for (const auto& c : cases) {
        VuSCSIKovixCommand command(c.drive, VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
        unsigned int capabilities = 0;
        // The first request of a new object goes through Retried. Later requests on that object
        // are made directly, as they are in the tests below.
        EXPECT_EQ(Retried([&] { return command.do_GET_CAPABILITIES_cmd(capabilities); }), 0) << c.what;
        EXPECT_EQ(capabilities, c.expected) << c.what;
    }
}

TEST_F(Commands, RegisterWordFollowsTheMultiInterfaceFlag)
{
    VuSCSIKovixCommand single(usb.get(), VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
    // The two words differ only in the top byte of the 32 bits, 0x4F against 0xA0; the lower part
    // 0xC24F00 is common. The USB drive matches no multi-interface model and gets the first.
    EXPECT_EQ(single.registerWord(), 0x4FC24F00u);
    VuSCSIKovixCommand multi(fw.get(), VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
    EXPECT_EQ(multi.registerWord(), 0xA0C24F00u);
    // Outputs start at the opposite of the expected values, so a call that returns 0 without
    // writing them fails the test. Reading the LEDs also shows that a real command gets through
    // with the multi-interface word.
    bool red = false, blue = true;
    EXPECT_EQ(Retried([&] { return multi.do_GET_LED_STATUS_cmd(&red, &blue); }), 0);
    EXPECT_TRUE(red);
    EXPECT_FALSE(blue);
}

TEST_F(Commands, IdentityKeepsExactlyEightAndSixteenBytes)
{
    VuSCSIKovixCommand command(usb.get(), VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
    unsigned int first = 0, second = 0, low = 0;
    std::string serial, name;
    bool flag = false;
    ASSERT_EQ(Retried([&] { return command.do_IDENTITY_GET_METADATA_cmd(&first, &second, &serial, &flag, &name, &low); }),
              0);
    EXPECT_EQ(first, 0x010400u);
    EXPECT_EQ(second, 0x000102u);
    // The length argument keeps the zero bytes: "KV1" plus five zeros makes 8. Built from the bare
    // literal, the string would stop after 3 characters and the comparison would fail. The 16-byte
    // name below works the same way.
    EXPECT_EQ(serial, std::string("KV1\0\0\0\0\0", 8));
    EXPECT_TRUE(flag);
    EXPECT_EQ(name, std::string("Duvo\0\0\0\0\0\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(low, 5u);
    // Null outputs are skipped.
    EXPECT_EQ(command.do_IDENTITY_GET_METADATA_cmd(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);

    // The name field holds 16 bytes, so of these 20 characters A to P are kept and QRST is
    // dropped.
    ASSERT_EQ(command.do_IDENTITY_SET_DEVICE_NAME_cmd("ABCDEFGHIJKLMNOPQRST"), 0);
    EXPECT_EQ(simulated("usb").state().deviceName, "ABCDEFGHIJKLMNOP");
    // A shorter name must replace the long one completely. The request carries all 16 name bytes,
    // padded with zeros, so nothing of "DEFGHIJKLMNOP" remains behind "abc".
    ASSERT_EQ(command.do_IDENTITY_SET_DEVICE_NAME_cmd("abc"), 0);
    EXPECT_EQ(simulated("usb").state().deviceName, "abc");
}

TEST_F(Commands, Alerts)
{
    VuSCSIKovixCommand command(usb.get(), VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
    // Preset to the opposite of the expected answers, neighbouring outputs alternating, so that an
    // unwritten output or two swapped ones show up.
    bool temperature = false, fan = true, raid = false, buzzer = true, acknowledge = false;
    ASSERT_EQ(Retried([&] {
                  return command.do_ALERT_GET_CAPABILITIES_cmd(&temperature, &fan, &raid, &buzzer, &acknowledge);
              }),
              0);
    EXPECT_TRUE(temperature);
    EXPECT_FALSE(fan);
    EXPECT_TRUE(raid);
    EXPECT_FALSE(buzzer);
    EXPECT_TRUE(acknowledge);

    // Changes the drive behind the command object's back. The next status call has to report it,
    // so the answer must come from the drive and not from an earlier reply.
    simulated("usb").change([](KovixSim::DriveState& s) { s.buzzerActive = true; });
    unsigned int level = 0;
    bool buzzing = false, hot = true, fanAlert = false, raidAlert = true;
    ASSERT_EQ(command.do_ALERT_GET_STATUS_cmd(level, &buzzing, &hot, &fanAlert, &raidAlert), 0);
    EXPECT_EQ(level, 2u);
    EXPECT_TRUE(buzzing);
    EXPECT_FALSE(hot);
    EXPECT_TRUE(fanAlert);
    EXPECT_FALSE(raidAlert);

    // Level 3 is no level: refused, nothing written.
    simulated("usb").change([](KovixSim::DriveState& s) { s.alertLevel = 3; });
    // 9 is a marker no valid reply gives, so an unchanged 9 proves that the level was not written.
    // The refusal returns 2 although the drive did answer, and the buzzer output stays false even
    // though the drive's buzzer is still active.
    level = 9;
    buzzing = false;
    EXPECT_EQ(command.do_ALERT_GET_STATUS_cmd(level, &buzzing, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(level, 9u);
    EXPECT_FALSE(buzzing);

    // Acknowledging silences the active buzzer, while the next call clears the separate enabled
    // setting. Checking the two state fields one by one keeps the commands from being mistaken for
    // each other.
    EXPECT_EQ(command.do_ALERT_ACKNOWLEDGE_cmd(nullptr), 0);
    EXPECT_FALSE(simulated("usb").state().buzzerActive);
    EXPECT_EQ(command.do_ALERT_ENABLE_BUZZER_cmd(false, nullptr), 0);
    EXPECT_FALSE(simulated("usb").state().buzzerEnabled);

    // A drive without the capability answers with a non-zero status.
    VuSCSIKovixCommand noAlerts(fw.get(), VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
    level = 9;
    // The result is 1, not 2: the drive answered, but with a status that rejects the command.
    // Retried is given 1 as well, because that is the expected outcome here.
    EXPECT_EQ(Retried([&] { return noAlerts.do_ALERT_GET_STATUS_cmd(level, nullptr, nullptr, nullptr, nullptr); }, 1), 1);
    EXPECT_EQ(level, 9u);
}

TEST_F(Commands, EcoStatus)
{
    VuSCSIKovixCommand command(usb.get(), VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
    // The names give the bit each flag is read from. bit6 starts true and the others false, the
    // reverse of what the drive reports.
    bool bit6 = true, bit0 = false, bit1 = false, bit5 = false;
    VuSCSIKovixCommand::_standbyEcoValue standby = 0;
    unsigned char apm = 0;
    ASSERT_EQ(Retried([&] { return command.do_GET_ECO_STATUS_cmd(&bit6, &bit0, &bit1, &bit5, &standby, &apm); }), 0);
    EXPECT_FALSE(bit6);
    EXPECT_TRUE(bit0);
    EXPECT_TRUE(bit1);
    EXPECT_TRUE(bit5);
    EXPECT_EQ(standby, 241);
    EXPECT_EQ(apm, 0x80);

    // The first flag makes the drive count a standby request, and the third lets the standby code
    // 12 through. The APM value is stored as given.
    ASSERT_EQ(command.do_SET_ECO_STATUS_cmd(true, false, true, 12, 0xFE), 0);
    const KovixSim::DriveState state = simulated("usb").state();
    EXPECT_EQ(state.standbyRequests, 1u);
    EXPECT_EQ(state.standbyCode, 12);
    EXPECT_EQ(state.apm, 0xFE);
    // The same code 12 is passed, but with the third flag off the drive ends up with 0, so the old
    // 12 is overwritten and not kept. The APM value needs no flag.
    ASSERT_EQ(command.do_SET_ECO_STATUS_cmd(false, false, false, 12, 0x80), 0);
    EXPECT_EQ(simulated("usb").state().standbyCode, 0) << "the code goes only with the third flag";
}

TEST_F(Commands, ButtonsCountAndLength)
{
    VuSCSIKovixCommand command(usb.get(), VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
    simulated("usb").pressButton(false);
    unsigned char count = 0;
    // The list starts with a dummy entry to show that a successful call replaces the contents: the
    // size must come out as 2, not 3.
    std::vector<std::pair<VuSCSIKovixCommand::_button_type, VuSCSIKovixCommand::_button_status>> buttons = {
        {9, 9}};
    ASSERT_EQ(Retried([&] { return command.do_GET_BUTTON_STATUS_cmd(count, buttons); }), 0);
    ASSERT_EQ(count, 2);
    ASSERT_EQ(buttons.size(), 2u);
    using Entry = std::pair<unsigned char, unsigned char>;
    // One button byte is split into two values. For 0x81 the top bit gives one 1 and the low bits
    // give the other; 0x00 gives a pair of zeros.
    EXPECT_EQ(buttons[0], Entry(1, 1)); // 0x81
    EXPECT_EQ(buttons[1], Entry(0, 0));

    // A length that disagrees with the count: the count is written, the list is not.
    simulated("usb").injectFault(Fault{FaultKind::WrongLength, 0, 0, 1});
    simulated("usb").change([](KovixSim::DriveState& s) { s.buttons = {0x01, 0x00, 0x00}; });
    count = 0;
    // The result is 2, while GET_CAPABILITIES gives 1 for the same fault. This reply's length
    // depends on its button count, so the count is taken first, here 3, and the list keeps its two
    // old entries when the length does not fit.
    EXPECT_EQ(command.do_GET_BUTTON_STATUS_cmd(count, buttons), 2);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(buttons.size(), 2u);

    // No buttons is a valid answer: the call succeeds and must empty the list, not leave the two
    // old entries in it.
    simulated("usb").change([](KovixSim::DriveState& s) { s.buttons.clear(); });
    ASSERT_EQ(command.do_GET_BUTTON_STATUS_cmd(count, buttons), 0);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(buttons.empty());
}

TEST_F(Commands, LedStatus)
{
    VuSCSIKovixCommand command(usb.get(), VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
    bool red = true, blue = false;
    ASSERT_EQ(Retried([&] { return command.do_GET_LED_STATUS_cmd(&red, &blue); }), 0);
    EXPECT_FALSE(red);
    EXPECT_TRUE(blue);
    // The flag switches the blue LED only; there is no argument for the red one.
    ASSERT_EQ(command.do_SET_LED_STATUS_cmd(false), 0);
    EXPECT_FALSE(simulated("usb").state().blueLed);
}

TEST_F(Commands, RaidGlobalReadsTheBitListSizedByByte19)
{
    VuSCSIKovixCommand command(usb.get(), VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
    bool present = false;
    int value1 = 0, slots = 0, value3 = 0;
    std::vector<bool> bits = {true};
    ASSERT_EQ(Retried([&] { return command.do_GET_RAID_STATUS_GLOBAL(&present, &value1, &slots, &value3, &bits); }), 0);
    EXPECT_TRUE(present);
    EXPECT_EQ(value1, 1);
    EXPECT_EQ(slots, 17);
    EXPECT_EQ(value3, 200);
    // (17 >> 3) + 1 = 3 bytes: 0x03, 0x80, 0x01, bit 0 first.
    std::vector<bool> expected(24, false);
    // Bit n of the list is bit n % 8 of byte n / 8. 0x03 sets 0 and 1, the top bit of the second
    // byte sets 15, and the lowest bit of the third sets 16.
    expected[0] = expected[1] = expected[15] = expected[16] = true;
    EXPECT_EQ(bits, expected);

    // The two ends of the slot byte: 255 gives (255 >> 3) + 1 = 32 bytes, so 256 bits, and 0 still
    // gives one byte, so 8 bits. The list is therefore longer than the slot count, and its size
    // must not be taken for the number of slots.
    simulated("usb").change([](KovixSim::DriveState& s) { s.raidSlots = 255; });
    // The slot count output is null here, yet the list still has the right size, because the size
    // comes from the reply and not from the caller's variable.
    ASSERT_EQ(command.do_GET_RAID_STATUS_GLOBAL(nullptr, nullptr, nullptr, nullptr, &bits), 0);
    EXPECT_EQ(bits.size(), 256u);
    simulated("usb").change([](KovixSim::DriveState& s) { s.raidSlots = 0; });
    ASSERT_EQ(command.do_GET_RAID_STATUS_GLOBAL(nullptr, nullptr, nullptr, nullptr, &bits), 0);
    EXPECT_EQ(bits.size(), 8u);
}

TEST_F(Commands, RaidVolumeMembers)
{
    using Members = std::vector<std::pair<unsigned int, VuSCSIKovixCommand::_HDD_Status>>;
    VuSCSIKovixCommand command(usb.get(), VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
    VuSCSIKovixCommand::_RAID_Type type = 0;
    VuSCSIKovixCommand::_RAID_Status status = 0;
    unsigned char name[16] = {};
    // The three unused outputs start at 7 and must come back as 0, which the sum below checks in
    // one step.
    unsigned int unused1 = 7, count = 0;
    unsigned long long unused2 = 7, unused3 = 7;
    Members members;
    ASSERT_EQ(Retried([&] {
                  return command.do_GET_RAID_STATUS_LUN(0, 4, &type, &status, name, &unused1, &unused2, &unused3,
                                                        &count, &members);
              }),
              0);
    EXPECT_EQ(type, 5);
    EXPECT_EQ(status, 0x80);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name), 16), std::string("VOLUME-ONE\0\0\0\0\0\0", 16));
    EXPECT_EQ(unused1 + unused2 + unused3, 0u);
    // The count is taken from the reply and includes unused members, so it is 4 although only two
    // members are listed. It must not be used as the size of the list.
    EXPECT_EQ(count, 4u);
    // Unused members are left out.
    EXPECT_EQ(members, (Members{{0, 1}, {3, 12}}));

    // JBOD: every member up to the disk count, unused ones too.
    members.clear();
    // For this type the disk count argument sets the length of the list: 3 gives members 0 to 2,
    // whatever their status.
    ASSERT_EQ(command.do_GET_RAID_STATUS_LUN(1, 3, &type, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, &members),
              0);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(members, (Members{{0, 0}, {1, 1}, {2, 0}}));
    // A disk count beyond the member table reads no further than its 128 members.
    members.clear();
    ASSERT_EQ(command.do_GET_RAID_STATUS_LUN(1, 5000, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, &members),
              0);
    ASSERT_EQ(members.size(), 128u);
    // Members are packed two to a byte from byte 56, so member 127 is the low half of byte 56 + 63
    // = 119, the last byte of the table.
    EXPECT_EQ(members.back(), (Members::value_type{127, 0}));
    members.clear();
    // A disk count of 0 leaves the list empty. The rule that the first byte is read in any case
    // belongs to the other volume types.
    ASSERT_EQ(command.do_GET_RAID_STATUS_LUN(1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, &members),
              0);
    EXPECT_TRUE(members.empty());

    // The walk stops once byte 55 members are listed, and lists at least the first byte's.
    simulated("usb").change([](KovixSim::DriveState& s) {
        // A full table with four members in use. Byte 55 becomes 128, a number the four listed
        // members never reach, so the walk goes on to the end of the table and finds member 127.
        s.raidVolumes[0].members = std::vector<uint8_t>(128, 0);
        s.raidVolumes[0].members[0] = 1;
        s.raidVolumes[0].members[1] = 8;
        s.raidVolumes[0].members[5] = 1;
        s.raidVolumes[0].members[127] = 1;
    });
    members.clear();
    // The disk count of 4 does not limit this volume, since members 5 and 127 are still listed.
    // Only the JBOD path uses that argument.
    ASSERT_EQ(command.do_GET_RAID_STATUS_LUN(0, 4, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             &count, &members),
              0);
    EXPECT_EQ(count, 128u);
    EXPECT_EQ(members, (Members{{0, 1}, {1, 8}, {5, 1}, {127, 1}}));
}

TEST_F(Commands, SlotCountsAndPerSlotCommands)
{
    VuSCSIKovixCommand command(usb.get(), VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
    int smart = 0, identify = 0;
    // The two slot counts differ in the simulated drive, 2 and 3, so one command answering with
    // the other's number would be noticed.
    ASSERT_EQ(Retried([&] { return command.do_GET_NB_HDD_SLOTS_SMART(smart); }), 0);
    ASSERT_EQ(command.do_GET_NB_HDD_SLOTS_IDENTIFY(identify), 0);
    EXPECT_EQ(smart, 2);
    EXPECT_EQ(identify, 3);
    EXPECT_EQ(command.do_SEND_CMD_SMART(1, true), 0);
    EXPECT_EQ(command.do_SEND_CMD_IDENTIFY(1, true), 0);
}

TEST_F(Commands, MismatchedRepliesLeaveTheOutputsUntouched)
{
    // In all three cases a reply does arrive but does not fit the request, which gives 1. A
    // missing reply gives 2, as the next test shows.
    const struct
    {
        const char* what;
        Fault fault;
        int result;
    } cases[] = {
        {"wrong sequence", Fault{FaultKind::WrongSequence, 0, 0, 1}, 1},
        {"bad status", Fault{FaultKind::BadStatus, 1, 0, 1}, 1},
        {"wrong length", Fault{FaultKind::WrongLength, 0, 0, 1}, 1},
    };
    for (const auto& c : cases) {
        VuSCSIKovixCommand command(usb.get(), VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
        simulated("usb").injectFault(c.fault);
        // A value the drive never reports, so any write to the output is visible.
        unsigned int capabilities = 0xDEAD;
        EXPECT_EQ(Retried([&] { return command.do_GET_CAPABILITIES_cmd(capabilities); }, c.result), c.result)
            << c.what;
        EXPECT_EQ(capabilities, 0xDEADu) << c.what;
        simulated("usb").clearFaults();
        // The same object is used again after the rejected reply. One bad answer must not spoil
        // the connection or leave the sequence numbers out of step.
        EXPECT_EQ(command.do_GET_CAPABILITIES_cmd(capabilities), 0) << c.what;
    }
}

TEST_F(Commands, TransportFailuresGiveTwo)
{
    // The fault is set before the object is built, so its first request already meets a silent
    // drive. The final 0 keeps the drive silent for the slot count request too.
    simulated("usb").injectFault(Fault{FaultKind::NoAnswer, 0, 10, 0});
    VuSCSIKovixCommand command(usb.get(), VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
    unsigned int capabilities = 0xDEAD;
    EXPECT_EQ(command.do_GET_CAPABILITIES_cmd(capabilities), 2);
    // Without an answer the capabilities are set to 0, unlike after a mismatched reply, where the
    // old value stays. The slot count below keeps its 7 even here, so callers have to look at the
    // result and not at the output.
    EXPECT_EQ(capabilities, 0u);
    int slots = 7;
    EXPECT_EQ(command.do_GET_NB_HDD_SLOTS_SMART(slots), 2);
    EXPECT_EQ(slots, 7);

    // The Thunderbolt transport is a different path to the drive, but its failure must come out as
    // the same 2.
    simulated("tb").injectFault(Fault{FaultKind::NoAnswer, 0, 10, 0});
    VuSCSIKovixCommand thunderbolt(tb.get(), VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
    EXPECT_EQ(thunderbolt.do_GET_CAPABILITIES_cmd(capabilities), 2);

    // A SCSI transport asked for a Thunderbolt drive has no connection.
    VuSCSIKovixCommand forced(tb.get(), VuSCSIKovixCommand::SCSIATA_INTERFACE);
    EXPECT_EQ(forced.do_SET_LED_STATUS_cmd(true), 2);
}

// A request the drive refuses with CHECK CONDITION leaves the reply to the previous object's
// first command in its log, with the same sequence number 0: read back, it would pass the
// reply checks and answer from the drive's old state.
TEST_F(Commands, ARefusedRequestIsNoAnswer)
{
    unsigned int capabilities = 0;
    {
        VuSCSIKovixCommand earlier(usb.get(), VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
        ASSERT_EQ(Retried([&] { return earlier.do_GET_CAPABILITIES_cmd(capabilities); }), 0);
        ASSERT_EQ(capabilities, 0xFFu);
    }
    simulated("usb").change([](KovixSim::DriveState& s) { s.capabilities = 0x01; });
    simulated("usb").injectFault(Fault{FaultKind::CheckCondition, 0, 0, 1});
    VuSCSIKovixCommand refused(usb.get(), VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
    EXPECT_EQ(refused.do_GET_CAPABILITIES_cmd(capabilities), 2);
    EXPECT_EQ(capabilities, 0u);
}

TEST_F(Commands, APciDriveAnswersTwoToEverything)
{
    // PCI takes the default case in driveObject, and the empty id leaves the entry point unset.
    // With no transport for this bus, each call has to return 2 without using its null outputs.
    Drive pci = driveObject(VuDeviceInterfacePCI, "");
    VuSCSIKovixCommand command(pci.get(), VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
    unsigned int capabilities = 1, level = 0;
    unsigned char count = 0;
    std::vector<std::pair<VuSCSIKovixCommand::_button_type, VuSCSIKovixCommand::_button_status>> buttons;
    int slots = 0;
    EXPECT_EQ(command.do_GET_CAPABILITIES_cmd(capabilities), 2);
    EXPECT_EQ(command.do_IDENTITY_GET_METADATA_cmd(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(command.do_IDENTITY_SET_DEVICE_NAME_cmd("x"), 2);
    EXPECT_EQ(command.do_ALERT_GET_CAPABILITIES_cmd(nullptr, nullptr, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(command.do_ALERT_ENABLE_BUZZER_cmd(true, nullptr), 2);
    EXPECT_EQ(command.do_ALERT_GET_STATUS_cmd(level, nullptr, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(command.do_ALERT_ACKNOWLEDGE_cmd(nullptr), 2);
    EXPECT_EQ(command.do_GET_ECO_STATUS_cmd(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(command.do_SET_ECO_STATUS_cmd(false, false, false, 0, 0), 2);
    EXPECT_EQ(command.do_GET_BUTTON_STATUS_cmd(count, buttons), 2);
    EXPECT_EQ(command.do_GET_LED_STATUS_cmd(nullptr, nullptr), 2);
    EXPECT_EQ(command.do_SET_LED_STATUS_cmd(true), 2);
    EXPECT_EQ(command.do_GET_RAID_STATUS_GLOBAL(nullptr, nullptr, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(command.do_GET_RAID_STATUS_LUN(0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr),
              2);
    EXPECT_EQ(command.do_GET_NB_HDD_SLOTS_SMART(slots), 2);
    EXPECT_EQ(command.do_SEND_CMD_SMART(0, true), 2);
    EXPECT_EQ(command.do_GET_NB_HDD_SLOTS_IDENTIFY(slots), 2);
    EXPECT_EQ(command.do_SEND_CMD_IDENTIFY(0, true), 2);
}

// A poller and the main thread talking to one drive at once: each object holds the drive for
// its whole life, so no reply is taken by the other's request. Run under ThreadSanitizer.
TEST_F(Commands, ObjectsOnTwoThreadsNeverInterleave)
{
    std::atomic<int> failures{0};
    // The object is built anew in each round and destroyed at its end, so the drive is taken and
    // given up 40 times per thread and the two threads can alternate. An object built outside the
    // loop would make one thread wait for all of the other's rounds.
    const auto talk = [&] {
        for (int i = 0; i < 40; ++i) {
            VuSCSIKovixCommand command(usb.get(), VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
            unsigned int capabilities = 0;
            int slots = 0;
            // Both answers are compared as well as both results: a reply meant for the other
            // thread's request could carry a wrong value. Mistakes are counted in an atomic and
            // checked once, after the join.
            if (Retried([&] { return command.do_GET_CAPABILITIES_cmd(capabilities); }) != 0 || capabilities != 0xFF ||
                command.do_GET_NB_HDD_SLOTS_SMART(slots) != 0 || slots != 2)
                ++failures;
        }
    };
    std::thread poller(talk);
    talk();
    poller.join();
    EXPECT_EQ(failures.load(), 0);
}

// Discovery merges changed reports into the drive on its own thread while command objects are
// built on it elsewhere: each reads the model's flag and the bus under the drive's guard, and
// sees one report or the other, never a record half rewritten.
TEST_F(Commands, ObjectsBuiltWhileTheDriveIsMergedSeeOneReportOrTheOther)
{
    Drive renamed = driveObject(VuDeviceInterfaceFireWire, "fw-device");
    // Only the product name differs between the two reports. It is the field that decides the
    // model match, and so possibly the register word.
    static_cast<VuDeviceDiskDataFireWire*>(renamed->data())->productName = "Kovix Quillo Pro";
    Drive original = driveObject(VuDeviceInterfaceFireWire, "fw-device");
    std::atomic<bool> done{false};
    std::thread discovery([&] {
        // Even rounds merge the renamed report and odd rounds the original, so each merge really
        // changes the record while the other thread reads it.
        for (int i = 0; !done; ++i)
            fw->updateFromObject(i % 2 == 0 ? renamed.get() : original.get());
    });
    // How often each word turns up depends on timing, so the two counts are only checked as a sum.
    // Any third value means the word was built from a mix of two reports.
    int multi = 0, single = 0, other = 0;
    for (int i = 0; i < 200; ++i) {
        VuSCSIKovixCommand command(fw.get(), VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
        const uint64_t word = command.registerWord();
        (word == 0xA0C24F00u ? multi : word == 0x4FC24F00u ? single : other)++;
    }
    // The flag has to be set before the join, because the discovery loop ends only when it sees
    // it.
    done = true;
    discovery.join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(multi + single, 200);
}

// Every do method's request as the drive receives it through each transport: header, payload
// and zeros to the end of the sector, the sequence number counting up within the object.
TEST_F(Commands, RequestsReachTheDriveByteForByte)
{
    using Call = std::function<void(VuSCSIKovixCommand&)>;
    // These variables only fill the reference parameters that some methods require. This test
    // compares requests and never looks at the values returned.
    unsigned int u = 0;
    unsigned char uc = 0;
    int i = 0;
    std::vector<std::pair<VuSCSIKovixCommand::_button_type, VuSCSIKovixCommand::_button_status>> buttons;
    // The order of the table matters: all calls go through one object, so a case's position is
    // also its expected sequence number, starting at 0.
    const struct
    {
        const char* what;
        Call call;
        uint8_t command, subCommand;
        // Goes to byte 15 onward, and its size to byte 14. Values wider than a byte are cut: slot
        // 0x102 is sent as 0x02. The SMART and IDENTIFY flags are sent inverted, false as 1 and
        // true as 0.
        std::vector<uint8_t> payload;
    } cases[] = {
        {"GET_CAPABILITIES", [&](auto& c) { c.do_GET_CAPABILITIES_cmd(u); }, 0x10, 0, {}},
        {"IDENTITY_GET_METADATA",
         [](auto& c) {
             c.do_IDENTITY_GET_METADATA_cmd(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
         },
         0x40,
         0,
         {}},
        {"IDENTITY_SET_DEVICE_NAME",
         [](auto& c) { c.do_IDENTITY_SET_DEVICE_NAME_cmd("Kovix"); },
         0x40,
         1,
         {0x80, 'K', 'o', 'v', 'i', 'x', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"ALERT_GET_CAPABILITIES",
         [](auto& c) { c.do_ALERT_GET_CAPABILITIES_cmd(nullptr, nullptr, nullptr, nullptr, nullptr); },
         0x80,
         0,
         {}},
        {"ALERT_ENABLE_BUZZER", [](auto& c) { c.do_ALERT_ENABLE_BUZZER_cmd(true, nullptr); }, 0x80, 1, {1}},
        {"ALERT_GET_STATUS",
         [&](auto& c) { c.do_ALERT_GET_STATUS_cmd(u, nullptr, nullptr, nullptr, nullptr); },
         0x80,
         2,
         {}},
        {"ALERT_ACKNOWLEDGE", [](auto& c) { c.do_ALERT_ACKNOWLEDGE_cmd(nullptr); }, 0x80, 3, {}},
        {"GET_ECO_STATUS",
         [](auto& c) { c.do_GET_ECO_STATUS_cmd(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
         0x60,
         0,
         {}},
        {"SET_ECO_STATUS",
         [](auto& c) { c.do_SET_ECO_STATUS_cmd(false, true, true, 241, 0x85); },
         0x61,
         0,
         {0x01, 241, 0x85}},
        {"GET_BUTTON_STATUS", [&](auto& c) { c.do_GET_BUTTON_STATUS_cmd(uc, buttons); }, 0x20, 0, {}},
        {"GET_LED_STATUS", [](auto& c) { c.do_GET_LED_STATUS_cmd(nullptr, nullptr); }, 0x90, 0, {}},
        {"SET_LED_STATUS", [](auto& c) { c.do_SET_LED_STATUS_cmd(false); }, 0x90, 1, {1, 0}},
        {"GET_RAID_STATUS_GLOBAL",
         [](auto& c) { c.do_GET_RAID_STATUS_GLOBAL(nullptr, nullptr, nullptr, nullptr, nullptr); },
         0x50,
         0,
         {0, 0}},
        {"GET_RAID_STATUS_LUN",
         [](auto& c) {
             // The volume index is cut to its low byte, so 0x101 goes out as 0x01. The 1 before it
             // tells this request from the global one, which has the same command and subcommand
             // but sends two zeros.
             c.do_GET_RAID_STATUS_LUN(0x101, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
         },
         0x50,
         0,
         {1, 0x01}},
        {"GET_NB_HDD_SLOTS_SMART", [&](auto& c) { c.do_GET_NB_HDD_SLOTS_SMART(i); }, 0xA0, 0, {}},
        {"SEND_CMD_SMART", [](auto& c) { c.do_SEND_CMD_SMART(0x102, false); }, 0xA0, 0xD0, {0x02, 1}},
        {"GET_NB_HDD_SLOTS_IDENTIFY", [&](auto& c) { c.do_GET_NB_HDD_SLOTS_IDENTIFY(i); }, 0xA1, 0, {}},
        {"SEND_CMD_IDENTIFY", [](auto& c) { c.do_SEND_CMD_IDENTIFY(3, true); }, 0xA1, 1, {3, 0}},
    };
    for (const char* id : {"usb", "tb"}) {
        std::vector<uint8_t> received;
        // The filter only copies the 512-byte request and leaves the reply as it is. It writes
        // into a local of this loop body, and the next round installs a new one on the other
        // drive.
        simulated(id).setReplyFilter(
            [&received](const uint8_t* request, uint8_t*) { received.assign(request, request + 512); });
        // One object for every case, the sequence counting up; built again only when its first
        // request did not go out.
        std::vector<std::vector<uint8_t>> requests;
        Retried([&] {
            // A repeated attempt starts over with a new object, whose sequence begins at 0 again,
            // so requests kept from the attempt before would shift every comparison.
            requests.clear();
            VuSCSIKovixCommand command(std::string(id) == "usb" ? usb.get() : tb.get(),
                                       VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
            for (const auto& c : cases) {
                // Cleared before each call, so a request that never reached the drive is recorded
                // as empty and not as a copy of the one before.
                received.clear();
                c.call(command);
                requests.push_back(received);
            }
            // Only a missing first request asks for another attempt. If a later one is missing,
            // its empty entry fails the comparison below.
            return requests.front().empty() ? 1 : 0;
        });
        uint8_t sequence = 0;
        for (size_t i = 0; i < std::size(cases); ++i) {
            const auto& c = cases[i];
            // The header takes 15 bytes: an 8-byte signature, 'W', the sequence number at 9, the
            // command at 10, the subcommand at 12 and the payload size at 14. SET_ECO_STATUS is
            // the ninth case, so it has sequence 8, command 0x61, size 3, and then 0x01, 241, 0x85
            // at bytes 15 to 17.
            std::vector<uint8_t> expected = {'K',       'O', 'V',          'I', 'X',
                                             '0',       '0', '0',          'W', sequence++,
                                             c.command, 0,   c.subCommand, 0,   uint8_t(c.payload.size())};
            expected.insert(expected.end(), c.payload.begin(), c.payload.end());
            // Pads with zeros to a full sector, so the comparison also catches stray bytes left
            // after the payload.
            expected.resize(512, 0);
            EXPECT_EQ(requests.at(i), expected) << id << " " << c.what;
        }
    }
}

// The member list of a volume other than JBOD: nibbles that are not 0, byte after byte, until
// byte 55 of them are listed; the first byte is always read, and a byte's second member may
// overshoot the count.
TEST_F(Commands, VolumeMemberWalkStopsOnceByte55AreListed)
{
    using Members = std::vector<std::pair<unsigned int, VuSCSIKovixCommand::_HDD_Status>>;
    const struct
    {
        const char* what;
        uint8_t type;
        int diskCount;
        uint8_t count;                              // byte 55
        // Member n sits in byte 56 + n / 2, even members in the high half. With 0x10 at 56 and
        // 0x01 at 57, the walk lists members 0 and 3; a count of 2 is then reached and byte 58 is
        // not read. Byte 120 lies past the table and must never be listed.
        std::vector<std::pair<int, uint8_t>> bytes; // sector byte, value
        Members expected;
    } cases[] = {
        {"stops after the byte that reaches the count",
         5,
         4,
         2,
         {{56, 0x10}, {57, 0x01}, {58, 0x11}},
         Members{{0, 1}, {3, 1}}},
        {"reads on to byte 119 while short of the count",
         5,
         4,
         5,
         {{56, 0x10}, {57, 0x01}, {119, 0x21}, {120, 0x11}},
         Members{{0, 1}, {3, 1}, {126, 2}, {127, 1}}},
        {"a count of 0 still lists the first byte",
         1,
         4,
         0,
         {{56, 0x23}, {57, 0x45}},
         Members{{0, 2}, {1, 3}}},
        {"the second member of a byte overshoots",
         1,
         4,
         1,
         {{56, 0x23}, {57, 0x45}},
         Members{{0, 2}, {1, 3}}},
        {"JBOD lists every member up to the disk count",
         3,
         3,
         0,
         {{56, 0x00}, {57, 0x1F}},
         Members{{0, 0}, {1, 0}, {2, 1}}},
    };
    for (const auto& c : cases) {
        // The simulated drive builds a normal reply first and the filter then overwrites parts of
        // it. That allows counts that do not match the members, such as 0 with two members
        // present.
        simulated("usb").setReplyFilter([&c](const uint8_t*, uint8_t* reply) {
            reply[17] = c.type;
            reply[55] = c.count;
            // Clears the member area to the end of the sector first, so that only the bytes given
            // by the case are left and none of the drive's own members are listed.
            std::memset(reply + 56, 0, 512 - 56);
            for (const auto& [at, value] : c.bytes)
                reply[at] = value;
        });
        VuSCSIKovixCommand command(usb.get(), VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
        unsigned int count = 99;
        Members members;
        ASSERT_EQ(Retried([&] {
                      return command.do_GET_RAID_STATUS_LUN(0, c.diskCount, nullptr, nullptr, nullptr, nullptr,
                                                            nullptr, nullptr, &count, &members);
                  }),
                  0)
            << c.what;
        // The count must be byte 55 unchanged, even where the list is longer: in the case with a
        // count of 0, two members are listed.
        EXPECT_EQ(count, c.count) << c.what;
        EXPECT_EQ(members, c.expected) << c.what;
    }
}

// A reply whose signature, direction, command or subcommand differs from the request gives 1,
// and no output of any command changes.
TEST_F(Commands, ForeignReplyHeadersLeaveEveryOutputUntouched)
{
    // Each entry changes one header byte of the reply. 0x11 is none of the commands sent below and
    // 0x7F none of the subcommands, so the altered byte is wrong for every call in the loop.
    const struct
    {
        const char* what;
        int at;
        uint8_t value;
    } corruptions[] = {
        {"signature", 7, '1'}, {"direction", 8, 'W'}, {"command", 10, 0x11}, {"subcommand", 12, 0x7F}};
    for (const auto& corruption : corruptions) {
        // The filter stays in place for the whole round, so every command below gets the same kind
        // of damaged reply, not just the first.
        simulated("usb").setReplyFilter(
            [&corruption](const uint8_t*, uint8_t* reply) { reply[corruption.at] = corruption.value; });
        VuSCSIKovixCommand command(usb.get(), VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
        const char* what = corruption.what;

        unsigned int capabilities = 0xDEAD;
        EXPECT_EQ(Retried([&] { return command.do_GET_CAPABILITIES_cmd(capabilities); }, 1), 1) << what;
        EXPECT_EQ(capabilities, 0xDEADu) << what;

        std::string serial = "keep", name = "keep";
        unsigned int first = 7;
        EXPECT_EQ(command.do_IDENTITY_GET_METADATA_cmd(&first, nullptr, &serial, nullptr, &name, nullptr), 1)
            << what;
        EXPECT_EQ(first, 7u) << what;
        EXPECT_EQ(serial + name, "keepkeep") << what;

        unsigned int level = 9;
        bool buzzer = true;
        EXPECT_EQ(command.do_ALERT_GET_STATUS_cmd(level, &buzzer, nullptr, nullptr, nullptr), 1) << what;
        EXPECT_EQ(level, 9u) << what;
        EXPECT_TRUE(buzzer) << what;

        unsigned char count = 42;
        std::vector<std::pair<VuSCSIKovixCommand::_button_type, VuSCSIKovixCommand::_button_status>> buttons =
            {{9, 9}};
        // The header is checked before the contents, so this gives 1 and the count keeps its 42.
        // Compare the wrong length in ButtonsCountAndLength, where the header fits, the count is
        // written and the result is 2.
        EXPECT_EQ(command.do_GET_BUTTON_STATUS_cmd(count, buttons), 1) << what;
        EXPECT_EQ(count, 42) << what;
        EXPECT_EQ(buttons.size(), 1u) << what;

        bool red = true, blue = true;
        EXPECT_EQ(command.do_GET_LED_STATUS_cmd(&red, &blue), 1) << what;
        EXPECT_TRUE(red && blue) << what;

        std::vector<bool> bits = {true};
        EXPECT_EQ(command.do_GET_RAID_STATUS_GLOBAL(nullptr, nullptr, nullptr, nullptr, &bits), 1) << what;
        // The list must keep its single old bit. Resizing it before the header check would already
        // fail here.
        EXPECT_EQ(bits, std::vector<bool>{true}) << what;

        VuSCSIKovixCommand::_RAID_Type type = 9;
        std::vector<std::pair<unsigned int, VuSCSIKovixCommand::_HDD_Status>> members;
        EXPECT_EQ(command.do_GET_RAID_STATUS_LUN(0, 4, &type, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, &members),
                  1)
            << what;
        EXPECT_EQ(type, 9) << what;
        EXPECT_TRUE(members.empty()) << what;

        int slots = 7;
        EXPECT_EQ(command.do_GET_NB_HDD_SLOTS_SMART(slots), 1) << what;
        EXPECT_EQ(command.do_GET_NB_HDD_SLOTS_IDENTIFY(slots), 1) << what;
        EXPECT_EQ(slots, 7) << what;
        // A command without outputs checks its reply too: the drive may have carried out the
        // change, but without a matching answer the result is 1.
        EXPECT_EQ(command.do_SET_LED_STATUS_cmd(true), 1) << what;
    }
}
