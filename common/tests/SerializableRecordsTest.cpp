/*
 * Pins the byte stream of the device, volume and alert records, so that a change in field order,
 * width or null handling is noticed. The filled helpers nest: a RAID state goes into an alert
 * state, and that into a device, with the expected bytes nested the same way. The same bytes are
 * then read back whole, cut short and with false counts. The remaining tests cover copying, the
 * bit accessors and creation through the meta-type.
 */
#include "RecordBytes.h"

#include "SerializableDevice.h"

#include <QMetaType>
#include <QVariant>

#include <gtest/gtest.h>

namespace {

SerializableRAIDAlertState filledRaid()
{
    // Neighbouring fields get different values, so two swapped fields would change the stream. One
    // 64-bit field is left at its default and shows as eight zero bytes between lunSize1 and
    // lunValue2.
    SerializableRAIDAlertState raid;
    raid.raidType = 1;
    raid.raidStatus = 0x80;
    raid.lunName = QStringLiteral("L");
    raid.lunValue1 = -1;
    raid.lunSize1 = 0x0102030405060708;
    raid.lunValue2 = 2;
    raid.disks = {{1, 2}, {3, 4}};
    return raid;
}

// A string is its length in bytes and then UTF-16, so L gives 00000002 004C. The value -1 gives
// FFFFFFFF. The list starts with its count of 2, followed by five bytes for each pair.
const char FilledRaidBytes[] = "01 80 00000002 004C FFFFFFFF 0102030405060708 0000000000000000 00000002"
                               " 00000002 00000001 02 00000003 04";

SerializableAlertState filledAlert()
{
    // The argument is the set of supported alerts, the first byte in the stream; 0x1F sets the
    // five lowest bits.
    SerializableAlertState alert(0x1F);
    alert.alertLevel = 2;
    alert.activeAlerts = 0x05;
    alert.raidValue1 = 7;
    alert.raidValue2 = 8;
    alert.raidValue3 = 9;
    alert.raidDiskFlags = {1, 0};
    alert.raidStates = {filledRaid()};
    return alert;
}

SerializableDevice filledDevice()
{
    SerializableDevice device(QStringLiteral("S1"));
    device.deviceName = QString(""); // empty, not null
    device.connectionType = 4;
    device.iconPath = QStringLiteral("i");
    device.totalSize = 1;
    // A negative size and the largest signed 64-bit value, in capacity below, show that the sizes
    // keep their sign and full width.
    device.usedSize = -2;
    device.freeSize = 3;
    device.capacity = 0x7FFFFFFFFFFFFFFF;
    device.redFrontLed = 1;
    device.volumes = {SerializableVolume(QStringLiteral("/V"))};
    device.capabilities = 0xC3;
    device.alertState = filledAlert();
    device.nbBtn = 2;
    device.buttonFlags = {true, false};
    // The second entry is null and must stay null inside the list, written as FFFFFFFF.
    device.firmwareVersion = {QStringLiteral("1"), QString()};
    return device;
}

// The RAID bytes are spliced in behind the alert state's count 00000001, so both tests of that
// record rest on one constant. Strings left unset appear as FFFFFFFF, while the empty deviceName
// is 00000000.
const QByteArray FilledDeviceBytes = hexBytes("00000004 00530031"       // serial
                                              " 00000000"               // deviceName, empty
                                              " FFFFFFFF FFFFFFFF"      // marketing name and model
                                              " 00000004"               // connectionType
                                              " FFFFFFFF 00000002 0069" // usbVersion, iconPath
                                              " 0000000000000001 FFFFFFFFFFFFFFFE 0000000000000003"
                                              " 7FFFFFFFFFFFFFFF"
                                              " 01 00"                               // LEDs
                                              " 00000001 00000004 002F0056 FFFFFFFF" // volumes
                                              " C3"                                  // capabilities
                                              " 1F 02 05 07 08 09 00000002 01 00 00000001") +
                                     hexBytes(FilledRaidBytes) +
                                     hexBytes(" 02 00000002 01 00"                 // buttons
                                              " 00000002 00000002 0031 FFFFFFFF"); // firmware

} // namespace

TEST(SerializableRecords, StreamBytesAreExact)
{
    // Kept in a variable because its size is checked again at the end. The serial is empty and not
    // null, so the stream starts with 00000000.
    SerializableDevice emptySerial{QString("")};
    const struct
    {
        const char* name;
        QByteArray actual;
        QByteArray expected;
    } cases[] = {
        {"default alert state", streamed(SerializableAlertState()),
         hexBytes("000000000000 00000000 00000000")},
        {"default RAID state", streamed(SerializableRAIDAlertState()),
         hexBytes("0000 FFFFFFFF 00000000 0000000000000000 0000000000000000 00000000 00000000")},
        {"volume A", streamed(SerializableVolume(QStringLiteral("A"))), hexBytes("00000002 0041 FFFFFFFF")},
        {"filled RAID state", streamed(filledRaid()), hexBytes(FilledRaidBytes)},
        {"device with empty serial", streamed(emptySerial),
         hexBytes("00000000 FFFFFFFF FFFFFFFF FFFFFFFF 00000000 FFFFFFFF FFFFFFFF") + QByteArray(32, 0) +
             hexBytes("0000 00000000 00") + hexBytes("000000000000 00000000 00000000") +
             hexBytes("00 00000000 00000000")},
        {"filled device", streamed(filledDevice()), FilledDeviceBytes},
    };
    // Compared as hex text, so a failure prints readable bytes together with the name of the case.
    for (const auto& c : cases)
        EXPECT_EQ(c.actual.toHex(' '), c.expected.toHex(' ')) << c.name;
    // Six single bytes and two empty lists of four bytes each.
    EXPECT_EQ(streamed(SerializableAlertState()).size(), 14);
    // 2 single bytes, 4 for the null string, 4 and 8 and 8 and 4 for the numbers, and 4 for the
    // empty list.
    EXPECT_EQ(streamed(SerializableRAIDAlertState()).size(), 34);
    // 28 bytes up to the icon path, 32 for the four sizes, 2 LEDs, 4 for the volume count, 1 for
    // capabilities, 14 for the alert state and 9 for buttons and firmware.
    EXPECT_EQ(streamed(emptySerial).size(), 90);
}

TEST(SerializableRecords, NewRecordsHoldZerosAndNullStrings)
{
    const SerializableDevice device(QStringLiteral("X"));
    EXPECT_TRUE(device.deviceName.isNull());
    EXPECT_TRUE(device.usbVersion.isNull());
    EXPECT_EQ(device.capacity, 0);
    EXPECT_EQ(device.parent(), nullptr);
    const SerializableVolume volume;
    EXPECT_TRUE(volume.name.isNull());
    EXPECT_TRUE(volume.path.isNull());
    EXPECT_TRUE(SerializableRAIDAlertState().lunName.isNull());
}

TEST(SerializableRecords, ReadingBackGivesEqualFields)
{
    // The target starts with old content. Reading must replace it, so the two volumes here become
    // the single one from the stream and do not stay in front of it.
    SerializableDevice device;
    device.deviceName = QStringLiteral("stale");
    device.volumes = {SerializableVolume(QStringLiteral("old")), SerializableVolume()};
    ASSERT_EQ(unstreamed(FilledDeviceBytes, device), QDataStream::Ok);

    EXPECT_EQ(device.serial, QStringLiteral("S1"));
    EXPECT_TRUE(device.deviceName.isEmpty());
    EXPECT_FALSE(device.deviceName.isNull());
    EXPECT_TRUE(device.marketingName.isNull());
    EXPECT_EQ(device.usedSize, -2);
    ASSERT_EQ(device.volumes.size(), 1);
    EXPECT_EQ(device.volumes[0].name, QStringLiteral("/V"));
    EXPECT_TRUE(device.volumes[0].path.isNull());
    ASSERT_EQ(device.alertState.raidStates.size(), 1);
    EXPECT_EQ(device.alertState.raidStates[0].lunSize1, 0x0102030405060708);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(device.alertState.raidStates[0].disks, (QVector<QPair<quint32, quint8>>{{1, 2}, {3, 4}}));
    EXPECT_EQ(device.buttonFlags, (QVector<bool>{true, false}));
    ASSERT_EQ(device.firmwareVersion.size(), 2);
    EXPECT_TRUE(device.firmwareVersion[1].isNull());
    // Every field took part: writing what was read gives the same bytes.
    EXPECT_EQ(streamed(device), FilledDeviceBytes);
}

TEST(SerializableRecords, ShortOrLyingDataStopsTheReader)
{
    // Cut anywhere, the reader reports the short read and stops.
    for (int size = 0; size < FilledDeviceBytes.size(); size += 7) {
        // A fresh device for each length, so nothing read in an earlier round can hide a failure.
        // The loop stops before the full size, so every prefix tried is incomplete.
        SerializableDevice device;
        EXPECT_EQ(unstreamed(FilledDeviceBytes.left(size), device), QDataStream::ReadPastEnd) << size;
    }
    // A count of four thousand million elements with nothing behind it.
    SerializableAlertState alert;
    EXPECT_EQ(unstreamed(hexBytes("000000000000 FFFFFFF0"), alert), QDataStream::ReadPastEnd);
    // The list must stay empty: the announced count alone may not create elements.
    EXPECT_TRUE(alert.raidDiskFlags.isEmpty());
    SerializableDevice device;
    // The first 28 bytes are six strings and the connection type, and the 34 zeros are four sizes
    // and two LEDs. The volume count then announces far more than the two bytes behind it.
    EXPECT_EQ(unstreamed(hexBytes("00000000 00000000 00000000 00000000 00000000 00000000 00000000") +
                             QByteArray(34, 0) + hexBytes("FFFFFFFF 0000"),
                         device),
              QDataStream::ReadPastEnd);
    // Allows for a volume that was begun before the data ran out, but not for a list sized by the
    // count.
    EXPECT_LE(device.volumes.size(), 1);
}

TEST(SerializableRecords, CopiesAreIndependentAndParentless)
{
    QObject owner;
    SerializableAlertState original = filledAlert();
    original.setParent(&owner);
    original.setObjectName(QStringLiteral("original"));

    // A QObject cannot be copied, so the copy takes over the record's fields but neither parent
    // nor object name. Equal streams show that no streamed field was left out.
    SerializableAlertState copy(original);
    EXPECT_EQ(copy.parent(), nullptr);
    EXPECT_TRUE(copy.objectName().isEmpty());
    EXPECT_EQ(streamed(copy), streamed(original));

    // Qt containers share their data until one side changes it. Changing the copy, including a
    // list nested in its RAID state, must therefore leave the original at two entries each.
    copy.raidDiskFlags.append(1);
    copy.raidStates[0].disks.clear();
    EXPECT_EQ(original.raidDiskFlags.size(), 2);
    EXPECT_EQ(original.raidStates[0].disks.size(), 2);

    SerializableDevice assigned;
    // Assignment is a separate path from copy construction, so it is checked against the full
    // device bytes too.
    assigned = filledDevice();
    EXPECT_EQ(streamed(assigned), FilledDeviceBytes);
    // A QObject deletes its children, which must not happen to an object on the stack, so the tie
    // is undone before owner goes.
    original.setParent(nullptr);
}

TEST(SerializableRecords, EachAccessorAnswersItsOwnBit)
{
    using AlertAccessor = bool (SerializableAlertState::*)() const;
    // The position in each of these arrays is the bit the accessor must read: fan is bit 0 and
    // acknowledge is bit 4. Reordering the entries would change what the test demands.
    const AlertAccessor supported[] = {
        &SerializableAlertState::isFanAlertSupported, &SerializableAlertState::isRAIDAlertSupported,
        &SerializableAlertState::isTempAlertSupported, &SerializableAlertState::isBuzzAlertSupported,
        &SerializableAlertState::isAckAlertSupported};
    const AlertAccessor active[] = {
        &SerializableAlertState::isFanAlertActive, &SerializableAlertState::isRAIDAlertActive,
        &SerializableAlertState::isTempAlertActive, &SerializableAlertState::isBuzzAlertActive};
    using DeviceAccessor = bool (SerializableDevice::*)() const;
    const DeviceAccessor capabilities[] = {
        &SerializableDevice::isCapaLedSupported,    &SerializableDevice::isCapaAlertSupported,
        &SerializableDevice::isCapaRaidSupported,   &SerializableDevice::isCapaPowerSupported,
        &SerializableDevice::isCapaEcoSupported,    &SerializableDevice::isCapaIdentifySupported,
        &SerializableDevice::isCapaButtonSupported, &SerializableDevice::isCapaVaultSupported};

    // With a single bit set, exactly the accessor at that position may answer true. For bits 5 to
    // 7 all five support accessors must answer false.
    for (int bit = 0; bit < 8; ++bit) {
        const SerializableAlertState alert(quint8(1u << bit));
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ((alert.*supported[i])(), i == bit) << "supported bit " << bit << ", accessor " << i;
        SerializableDevice device;
        device.capabilities = quint8(1u << bit);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ((device.*capabilities[i])(), i == bit)
                << "capability bit " << bit << ", accessor " << i;
    }

    // An active alert counts only while one of the level's two low bits is set.
    for (quint8 level = 0; level < 8; ++level) {
        // Level 4 has neither low bit, so 4 & 3 is 0 and no alert counts as active. Level 5 gives
        // 1, and the alert whose bit is set counts again.
        for (int bit = 0; bit < 8; ++bit) {
            SerializableAlertState alert;
            alert.alertLevel = level;
            alert.activeAlerts = quint8(1u << bit);
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ((alert.*active[i])(), (level & 3) != 0 && i == bit)
                    << "level " << int(level) << ", active bit " << bit << ", accessor " << i;
        }
    }
}

TEST(SerializableRecords, AlertRecordsTravelAsMetaTypes)
{
    const SerializableAlertState alert = filledAlert();
    // Looking a type up by name succeeds only if it was registered under exactly that name, and
    // the test does not register it itself.
    const QMetaType type = QMetaType::fromName("SerializableAlertState");
    ASSERT_TRUE(type.isValid());
    EXPECT_TRUE(QMetaType::fromName("SerializableRAIDAlertState").isValid());

    // What a queued connection does with an argument: copy it through the meta-type.
    void* copy = type.create(&alert);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(streamed(*static_cast<SerializableAlertState*>(copy)), streamed(alert));
    // The copy was created on the heap behind a void pointer, so the meta-type that made it also
    // has to destroy it.
    type.destroy(copy);
}
