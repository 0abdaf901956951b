// The driver and its user client on nubs built in the kernel layer: probe, matching, the
// acquire, release and send rules, and the polling switch. Commands that reach a drive are
// tested end to end with the simulated hardware.
#include <gtest/gtest.h>

#include "DriverFixture.h"

using namespace KextTest;

namespace {

// Calls probe directly, without matching or start, so the result is the driver's own score. Probe
// is expected to return the driver even for a device it does not want, which leaves the score as
// the only sign of refusal.
SInt32 probeScore(Drive& drive)
{
    // allocClassWithName returns an uninitialised object with one reference, so init must run
    // before probe, and the release below gives that reference back.
    OSObject* object = OSMetaClass::allocClassWithName("KovixScsiType00");
    KovixScsiType00* driver = OSDynamicCast(KovixScsiType00, object);
    EXPECT_NE(driver, nullptr);
    driver->init();
    // Starts at a value no case expects, so a probe that leaves the score unwritten fails against
    // 0 as well as against 25000.
    SInt32 score = -1;
    EXPECT_EQ(driver->probe(drive.nub(), &score), driver);
    driver->release();
    return score;
}

} // namespace

TEST(KovixScsiType00Probe, ScoresOnlyTheMakersModels)
{
    const UInt16 accepted = KovixHardware::kAcceptedUSBProductIDs[0];
    const UInt16 excluded = 0x5A01; // inside the range, another product line
    struct Case
    {
        const char* what;
        Drive drive;
        SInt32 score;
    };
    // Rows that score 0 mostly spoil one thing at a time: the excluded product keeps the right
    // vendor, and the other vendor keeps an accepted product. A failure therefore points at the
    // test that broke. The name in capitals shows that model names are compared with their case.
    Case cases[] = {
        {"accepted USB product", Drive::usb(KOVIX_USB_VENDOR_ID, accepted), 25000},
        {"last accepted USB product",
         Drive::usb(KOVIX_USB_VENDOR_ID,
                    KovixHardware::kAcceptedUSBProductIDs[KovixHardware::kAcceptedUSBProductCount - 1]),
         25000},
        {"excluded USB product", Drive::usb(KOVIX_USB_VENDOR_ID, excluded), 0},
        {"other USB vendor", Drive::usb(0x2F1E, accepted), 0},
        {"FireWire model", Drive::fireWire(KOVIX_FIREWIRE_VENDOR_ID, KovixHardware::kFireWireModelNames[4]),
         25000},
        {"FireWire name in other case", Drive::fireWire(KOVIX_FIREWIRE_VENDOR_ID, "KOVIX QUILLO"), 0},
        {"other FireWire vendor", Drive::fireWire(0x0A0B0C, KovixHardware::kFireWireModelNames[0]), 0},
        {"no ids", Drive(), 0},
    };
    for (Case& c : cases)
        EXPECT_EQ(probeScore(c.drive), c.score) << c.what;
}

TEST(KovixScsiType00Probe, UsbIdsEndTheProbeWithoutTheFireWireTest)
{
    // A device with both USB ids and the maker's FireWire ids is not taken as FireWire, whether
    // its USB product is excluded or its USB vendor is another.
    struct Case
    {
        const char* what;
        Drive drive;
    };
    Case cases[] = {
        {"excluded USB product", Drive::usb(KOVIX_USB_VENDOR_ID, 0x5A01)},
        {"other USB vendor", Drive::usb(0x2F1E, KovixHardware::kAcceptedUSBProductIDs[0])},
    };
    for (Case& c : cases) {
        c.drive.device()->setProperty("Vendor_ID", KOVIX_FIREWIRE_VENDOR_ID, 32);
        c.drive.device()->setProperty("FireWire Product Name", KovixHardware::kFireWireModelNames[0]);
        EXPECT_EQ(probeScore(c.drive), 0) << c.what;
    }
}

TEST(KovixScsiType00Probe, ReadsOnlyTheNearestLevelWithAVendorId)
{
    // The first level with a vendor id decides, even without a product id beside it.
    Drive bridged = Drive::usb(KOVIX_USB_VENDOR_ID, KovixHardware::kAcceptedUSBProductIDs[0]);
    // The interface now carries a foreign vendor id while the device behind it still has an
    // accepted pair. A search that went on past the first vendor id would find that pair and score
    // 25000.
    bridged.interface()->setProperty("idVendor", 0x2F1E, 32);
    EXPECT_EQ(probeScore(bridged), 0);

    // The FireWire name must stand where the vendor id is found.
    Drive named = Drive::fireWire(KOVIX_FIREWIRE_VENDOR_ID, KovixHardware::kFireWireModelNames[0]);
    // With only the vendor id copied to the interface, the name on the device no longer counts and
    // the score is 0. Adding the name at the same level brings it back to 25000.
    named.interface()->setProperty("Vendor_ID", KOVIX_FIREWIRE_VENDOR_ID, 32);
    EXPECT_EQ(probeScore(named), 0);
    named.interface()->setProperty("FireWire Product Name", KovixHardware::kFireWireModelNames[0]);
    EXPECT_EQ(probeScore(named), 25000);
}

// Goes through start() rather than a bare probe, so the nub's properties and the score both decide
// whether a driver comes up.
TEST(KovixScsiType00Matching, StartsAndRegistersOnScoredNubsOfType0)
{
    Drive drive = Drive::usb(KOVIX_USB_VENDOR_ID, KovixHardware::kAcceptedUSBProductIDs[3]);
    KovixScsiType00* driver = drive.start();
    ASSERT_NE(driver, nullptr);
    EXPECT_TRUE(driver->isRegistered());
    EXPECT_EQ(driver->getProvider(), drive.nub());
    EXPECT_EQ(KovixKernel::ClassChain(driver).front(), "KovixScsiType00");
    EXPECT_EQ(KovixKernel::ClassChain(driver)[1], "IOSCSIPeripheralDeviceType00");

    Drive other = Drive::usb(0x2F1E, 0x0C31);
    EXPECT_EQ(other.start(), nullptr);
    Drive optical = Drive::usb(KOVIX_USB_VENDOR_ID, KovixHardware::kAcceptedUSBProductIDs[3]);
    // The ids are the same as those of the first drive, which did start; only the peripheral type
    // changes from 0 to 5. The refusal can thus come from the type alone.
    optical.nub()->setProperty("Peripheral Device Type", 5, 8);
    EXPECT_EQ(optical.start(), nullptr);
}

// Gives each test a fresh drive with a started driver. The fatal assertion in SetUp keeps the test
// body from running when start fails, so the bodies use the driver without a null check.
// Connections are locals of the bodies and so end before the drive does.
class KovixScsiType00Client : public ::testing::Test
{
protected:
    void SetUp() override
    {
        driver = drive.start();
        ASSERT_NE(driver, nullptr);
    }

    Drive drive = Drive::usb(KOVIX_USB_VENDOR_ID, KovixHardware::kAcceptedUSBProductIDs[0]);
    KovixScsiType00* driver = nullptr;
};

TEST_F(KovixScsiType00Client, RefusesBadAcquireRecords)
{
    Connection connection(driver);
    ASSERT_EQ(connection.openResult(), kIOReturnSuccess);
    KovixScsiType00UC* client = connection.client();
    _kovixScsiCmd good = acquireRecord({0x00, 0xA1});

    std::vector<UInt8> many(33, 0x28);
    // The count is one above the limit of 32. The next two records break one rule each: a count of
    // 0, and a key of 0 with an otherwise good opcode list.
    _kovixScsiCmd tooMany = acquireRecord(many, 0x11, 33);
    _kovixScsiCmd none = acquireRecord({}, 0x11, 0);
    _kovixScsiCmd noKey = acquireRecord({0x00, 0xA1}, 0);
    EXPECT_EQ(connection.acquire(tooMany), kIOReturnBadArgument);
    EXPECT_EQ(connection.acquire(none), kIOReturnBadArgument);
    EXPECT_EQ(connection.acquire(noKey), kIOReturnBadArgument);
    // A record is 35 bytes: 2 for the count, 1 for the key and 32 opcode slots. 34 and 36 miss
    // that by one on either side. The direct calls put the wrong size and the null pointer before
    // the client method itself.
    EXPECT_EQ(connection.acquire(good, 34), kIOReturnBadArgument);
    EXPECT_EQ(client->ClientAcquire(&good, 36), kIOReturnBadArgument);
    EXPECT_EQ(client->ClientAcquire(nullptr, 35), kIOReturnBadArgument);
    // Nothing was stored and the drive was not opened.
    EXPECT_FALSE(driver->isOpen());
    // The good record named 0xA1, so kIOReturnUnsupported here shows that its opcodes were not
    // kept from the calls with a wrong size.
    EXPECT_EQ(connection.send(request(0xA1)), kIOReturnUnsupported);

    // 32 opcodes are the most a record holds.
    std::vector<UInt8> full(32, 0x12);
    full[31] = 0xA1;
    EXPECT_EQ(connection.acquire(acquireRecord(full, 0x77)), kIOReturnSuccess);
    EXPECT_TRUE(driver->isOpen(client));
}

TEST_F(KovixScsiType00Client, ReadsTheAcquireRecordByteForByte)
{
    Connection connection(driver);
    const UInt8 key = 0x21;
    // Padding comes before the scramble, so unused slots arrive as scrambled zeros, just as a full
    // record would carry them. Resizing afterwards would leave plain zeros, which unscramble to
    // something else.
    auto onTheWire = [](std::vector<UInt8> bytes) {
        bytes.resize(sizeof(_kovixScsiCmd));
        for (UInt8& byte : bytes)
            byte ^= KOVIX_PASSTHROUGH_SCRAMBLE;
        return bytes;
    };
    // Sends raw bytes instead of a record from acquireRecord, so the layout is fixed here by
    // position: bytes 0 and 1 count, byte 2 key, bytes 3 to 34 opcodes. Opcodes are XORed with the
    // key first: 0x28 with key 0x21 travels as 0x09, before the scramble over the whole record.
    auto acquire = [&](const std::vector<UInt8>& bytes) {
        return connection.client()->callStructMethod(kKovixScsiType00Acquire, bytes.data(), bytes.size(),
                                                     nullptr, nullptr);
    };

    // Count 1, little-endian: only the first opcode is admitted, the keyed 0xA1 after it is not read.
    ASSERT_EQ(acquire(onTheWire({0x01, 0x00, key, 0x28 ^ key, 0xA1 ^ key})), kIOReturnSuccess);
    // The two errors tell the outcomes apart: kIOReturnIOError means the opcode check let the
    // command through to the nub, kIOReturnUnsupported means the check stopped it.
    EXPECT_EQ(connection.send(request(0x28, 10)), kIOReturnIOError) << "admitted, no device behind the nub";
    EXPECT_EQ(connection.send(request(0xA1)), kIOReturnUnsupported);

    // The last opcode slot is scrambled like the others.
    std::vector<UInt8> full(35, 0);
    // Only the low count byte is set; byte 1 stays 0, so the count reads as 32. The loop fills
    // slots 3 to 34, and index 34 is then overwritten with the one opcode the test sends.
    full[0] = 32;
    full[2] = key;
    for (size_t i = 3; i < full.size(); ++i)
        full[i] = 0x12 ^ key;
    full[34] = 0xA1 ^ key;
    ASSERT_EQ(acquire(onTheWire(full)), kIOReturnSuccess);
    EXPECT_EQ(connection.send(request(0xA1)), kIOReturnIOError);

    // Refused records leave the stored one as it was: 0x0100 opcodes, and a key of 0.
    EXPECT_EQ(acquire(onTheWire({0x00, 0x01, key, 0x28 ^ key})), kIOReturnBadArgument);
    EXPECT_EQ(acquire(onTheWire({0x01, 0x00, 0x00, 0x28})), kIOReturnBadArgument);
    // The stored list still holds 0xA1 in its last slot and no 0x28. Had either refused record
    // been taken, the two results below would differ.
    EXPECT_EQ(connection.send(request(0xA1)), kIOReturnIOError);
    EXPECT_EQ(connection.send(request(0x28, 10)), kIOReturnUnsupported);
}

TEST_F(KovixScsiType00Client, AdmitsOnlyAcquiredOpcodes)
{
    Connection connection(driver);
    EXPECT_EQ(connection.send(request(0x00, 6)), kIOReturnUnsupported);
    ASSERT_EQ(connection.acquire(acquireRecord({0x00, 0xA1})), kIOReturnSuccess);

    EXPECT_EQ(connection.send(request(0x28, 10)), kIOReturnUnsupported);
    // An admitted command reaches the nub, which has no device behind it here.
    EXPECT_EQ(connection.send(request(0xA1)), kIOReturnIOError);

    // A later acquire replaces the stored opcodes.
    ASSERT_EQ(connection.acquire(acquireRecord({0x28})), kIOReturnSuccess);
    EXPECT_EQ(connection.send(request(0xA1)), kIOReturnUnsupported);
    EXPECT_EQ(connection.send(request(0x28, 10)), kIOReturnIOError);

    EXPECT_EQ(connection.call(kKovixScsiType00Release), kIOReturnSuccess);
    EXPECT_FALSE(driver->isOpen());
    EXPECT_EQ(connection.send(request(0x28, 10)), kIOReturnUnsupported);
    // Opcode 0x00 has the same value as an empty slot, so this also catches a lookup that searches
    // a cleared list without regard to its count.
    EXPECT_EQ(connection.send(request(0x00, 6)), kIOReturnUnsupported);
}

TEST_F(KovixScsiType00Client, RefusesBadRequests)
{
    Connection connection(driver);
    // 0xA1 is acquired first so that the opcode check cannot be what refuses the requests below.
    ASSERT_EQ(connection.acquire(acquireRecord({0xA1})), kIOReturnSuccess);
    UInt8 buffer[512];

    _kovixSRB oddLength = request(0xA1, 8);
    _kovixSRB bufferWithoutLength = request(0xA1);
    bufferWithoutLength.bufferAddress = reinterpret_cast<uintptr_t>(buffer);
    bufferWithoutLength.transferDirection = kKovixSRBFromDevice;
    // Each request is copied from the one before with its earlier fault mended, so it carries a
    // single new one: first no length, then no direction, then the direction value 3 with buffer
    // and length in order.
    _kovixSRB bufferWithoutDirection = bufferWithoutLength;
    bufferWithoutDirection.transferLength = sizeof buffer;
    bufferWithoutDirection.transferDirection = kKovixSRBNoData;
    _kovixSRB bufferWithBadDirection = bufferWithoutDirection;
    bufferWithBadDirection.transferDirection = 3;
    _kovixSRB lengthWithoutBuffer = request(0xA1);
    lengthWithoutBuffer.transferLength = 512;
    _kovixSRB directionWithoutBuffer = request(0xA1);
    directionWithoutBuffer.transferDirection = kKovixSRBToDevice;
    for (const _kovixSRB& srb : {oddLength, bufferWithoutLength, bufferWithoutDirection,
                                 bufferWithBadDirection, lengthWithoutBuffer, directionWithoutBuffer})
        EXPECT_EQ(connection.send(srb), kIOReturnBadArgument);

    // Wrong record sizes, through the table and directly.
    _kovixSRB srb = request(0xA1);
    _kovixSRBStatus status;
    // The right sizes are 32 bytes in and 36 out. This call is one short on the output; the next
    // restores 36 and is one short on the input.
    IOByteCount outSize = 35;
    EXPECT_EQ(connection.client()->callStructMethod(kKovixScsiType00SendSRB, &srb, 32, &status, &outSize),
              kIOReturnBadArgument);
    outSize = 36;
    EXPECT_EQ(connection.client()->callStructMethod(kKovixScsiType00SendSRB, &srb, 31, &status, &outSize),
              kIOReturnBadArgument);
    UInt64 size = 36;
    EXPECT_EQ(connection.client()->ClientSendSRB(&srb, &status, 33, &size), kIOReturnBadArgument);
    EXPECT_EQ(connection.client()->ClientSendSRB(&srb, nullptr, 32, &size), kIOReturnBadArgument);
    EXPECT_EQ(connection.client()->ClientSendSRB(&srb, &status, 32, nullptr), kIOReturnBadArgument);
    EXPECT_EQ(connection.client()->ClientSendSRB(nullptr, &status, 32, &size), kIOReturnBadArgument);
    size = 40;
    EXPECT_EQ(connection.client()->ClientSendSRB(&srb, &status, 32, &size), kIOReturnBadArgument);
}

TEST_F(KovixScsiType00Client, FindsOnlyTheFiveMethods)
{
    Connection connection(driver);
    IOService* target = nullptr;
    // Index 4 is the last of five, so 5 is the first that must fail.
    EXPECT_NE(connection.client()->getTargetAndMethodForIndex(&target, 4), nullptr);
    EXPECT_EQ(target, connection.client());
    EXPECT_EQ(connection.client()->getTargetAndMethodForIndex(&target, 5), nullptr);
    EXPECT_EQ(connection.call(5), kIOReturnUnsupported);
    // Read as a signed number this index is -1, which would pass a check that only compares
    // against the upper end.
    EXPECT_EQ(connection.call(0xFFFFFFFF), kIOReturnUnsupported);
}

TEST_F(KovixScsiType00Client, OneClientHoldsTheDrive)
{
    Connection first(driver);
    Connection second(driver);
    ASSERT_EQ(first.acquire(acquireRecord({0xA1})), kIOReturnSuccess);
    EXPECT_EQ(second.acquire(acquireRecord({0xA1})), kIOReturnExclusiveAccess);
    EXPECT_EQ(second.send(request(0xA1)), kIOReturnUnsupported);
    // A release from a client that holds nothing succeeds, but must not close the drive for the
    // client that does.
    EXPECT_EQ(second.call(kKovixScsiType00Release), kIOReturnSuccess);
    EXPECT_TRUE(driver->isOpen(first.client()));

    // A closed or dead client leaves the drive free.
    KovixKernel::CloseUserClient(first.release());
    EXPECT_FALSE(driver->isOpen());
    ASSERT_EQ(second.acquire(acquireRecord({0xA1})), kIOReturnSuccess);
    KovixKernel::ClientProcessDied(second.release());
    EXPECT_FALSE(driver->isOpen());

    Connection third(driver);
    EXPECT_EQ(third.acquire(acquireRecord({0xA1})), kIOReturnSuccess);
}

TEST_F(KovixScsiType00Client, DriveRemovalReleasesItsClients)
{
    Connection connection(driver);
    ASSERT_EQ(connection.acquire(acquireRecord({0xA1})), kIOReturnSuccess);
    // The connection outlives the driver. Each of its five methods must then answer
    // kIOReturnNotAttached, even for the opcode acquired before.
    KovixKernel::TerminateDriver(driver);
    EXPECT_FALSE(driver->isOpen());
    EXPECT_EQ(connection.send(request(0xA1)), kIOReturnNotAttached);
    EXPECT_EQ(connection.acquire(acquireRecord({0xA1})), kIOReturnNotAttached);
    EXPECT_EQ(connection.call(kKovixScsiType00Release), kIOReturnNotAttached);
    EXPECT_EQ(connection.call(kKovixScsiType00InvalidatePolling), kIOReturnNotAttached);
    EXPECT_EQ(connection.call(kKovixScsiType00ValidatePolling), kIOReturnNotAttached);
    IOUserClient* none = nullptr;
    EXPECT_EQ(KovixKernel::OpenUserClient(driver, 0, &none), kIOReturnNotAttached);

    // A stopped driver has no SCSI task to give.
    _kovixSRB srb = request(0xA1);
    _kovixSRBStatus status;
    // Calls the driver directly, since through the client the request would already end at
    // kIOReturnNotAttached.
    EXPECT_EQ(driver->ExecuteSRB(current_task(), &srb, &status), kIOReturnNoMemory);
}

TEST_F(KovixScsiType00Client, OpensOnlyConnectionType0)
{
    IOUserClient* client = nullptr;
    EXPECT_EQ(KovixKernel::OpenUserClient(driver, 1, &client), kIOReturnUnsupported);
    EXPECT_EQ(client, nullptr);
}

// Two independent conditions are at work: the family's request (EnablePolling, DisablePolling) and
// the client's suspension (InvalidatePolling, ValidatePolling). Polling is active only while it is
// requested and not suspended.
TEST_F(KovixScsiType00Client, PollingRunsOnlyWhenAskedForAndNotSuspended)
{
    Connection connection(driver);
    EXPECT_TRUE(driver->mediaPollingActive()); // the family asks for polling at start

    EXPECT_EQ(connection.call(kKovixScsiType00InvalidatePolling), kIOReturnSuccess);
    EXPECT_FALSE(driver->mediaPollingActive());
    driver->DisablePolling();
    driver->EnablePolling();
    EXPECT_FALSE(driver->mediaPollingActive()) << "the family cannot restart suspended polling";
    // The EnablePolling made during the suspension was remembered, so lifting the suspension is
    // enough to bring polling back.
    EXPECT_EQ(connection.call(kKovixScsiType00ValidatePolling), kIOReturnSuccess);
    EXPECT_TRUE(driver->mediaPollingActive());

    driver->DisablePolling();
    driver->InvalidatePolling();
    driver->ValidatePolling();
    EXPECT_FALSE(driver->mediaPollingActive()) << "validating does not start polling nobody asked for";
    driver->EnablePolling();
    EXPECT_TRUE(driver->mediaPollingActive());
}
