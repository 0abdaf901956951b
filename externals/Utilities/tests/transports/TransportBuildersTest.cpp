// The request records and command blocks the transports build, checked byte by byte on an
// object without a connection.
#include <KovixPassThrough/KovixPassThroughRecords.h>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>

#include "ATAUtilities.h"
#include "SCSIUtilities.h"
#include "VuDeviceDiskObject.h"

namespace {

// Deleter for the smart pointer: it gives the object back through release(), the way a VuObject is
// let go, instead of deleting it.
struct Released
{
    void operator()(const Kovix::VuObject* object) const { object->release(); }
};

std::unique_ptr<Kovix::VuDeviceDiskObject, Released> pciDrive()
{
    auto drive =
        std::unique_ptr<Kovix::VuDeviceDiskObject, Released>(new Kovix::VuDeviceDiskObject("PCI0001"));
    drive->initDeviceData(Kovix::VuDeviceInterfacePCI);
    return drive;
}

// Copies the 32-byte record into a value and frees the array the builder returned, so a builder's
// result must be passed here once and not be used afterwards.
_kovixSRB take(unsigned char* record)
{
    _kovixSRB srb;
    EXPECT_NE(record, nullptr);
    std::memcpy(&srb, record, sizeof srb);
    delete[] record;
    return srb;
}

} // namespace

TEST(TransportBuilders, ReadChoosesTheShortestBlock)
{
    auto drive = pciDrive();
    Kovix::SCSIUtilities scsi(drive.get());
    // Holds 131072 bytes, enough for the largest case of 65536 blocks of 2 bytes. It is static to
    // keep that much off the stack.
    static unsigned char buffer[65536 * 2];
    struct Case
    {
        unsigned long long lba;
        unsigned long count;
        bool fua;
        std::vector<unsigned char> cdb;
    };
    // READ(10) has room for a 32-bit address and a 16-bit count, and the first case fills both.
    // Address 0x100000000 needs a 33rd bit and count 65536 a 17th, so either one alone forces
    // READ(16), operation code 0x88. The fua flag shows up as 0x08 in byte 1 of both forms.
    const Case cases[] = {
        {0xFFFFFFFFull, 0xFFFF, false, {0x28, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0x00}},
        {0x12345678ull, 1, true, {0x28, 0x08, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x01, 0x00}},
        {0x100000000ull, 1, false, {0x88, 0x00, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
        {0, 65536, true, {0x88, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // The block size is 2 bytes, so 0xFFFF blocks make 131070 bytes and still fit the buffer.
        _kovixSRB srb = take(scsi.get_SCSI_READ(buffer, sizeof buffer, c.lba, c.count, 2, c.fua));
        ASSERT_EQ(srb.cdbLength, c.cdb.size()) << std::hex << c.lba;
        EXPECT_EQ(std::vector<unsigned char>(srb.cdb, srb.cdb + c.cdb.size()), c.cdb) << std::hex << c.lba;
        EXPECT_EQ(srb.transferDirection, kKovixSRBFromDevice);
        EXPECT_EQ(srb.transferLength, c.count * 2);
        EXPECT_EQ(srb.bufferAddress, reinterpret_cast<uintptr_t>(buffer));
    }
    // Two blocks of 512 bytes need 1024, one more than the 1023 offered, so the builder returns
    // null and there is nothing to free.
    EXPECT_EQ(scsi.get_SCSI_READ(buffer, 1023, 0, 2, 512, false), nullptr);
    EXPECT_EQ(scsi.sendSCSICommand(scsi.get_SCSI_READ(buffer, 1023, 0, 2, 512, false)), 1)
        << "a record that could not be built is a failed send";
}

TEST(TransportBuilders, SmartLogRecordsWrapTheTaskFiles)
{
    auto drive = pciDrive();
    Kovix::SCSIUtilities scsi(drive.get());
    unsigned char sector[512];
    const unsigned long registerWord = 0xA0C24F00;

    // The upper bytes of the word 0xA0C24F00 appear in reverse order in bytes 6 to 8 of the block:
    // 0x4F, 0xC2, 0xA0. Byte 1 is 0x0A for data going out and 0x08 for data coming in.
    _kovixSRB write = take(scsi.get_SCSI_ATA_WriteSmartLog_buff(registerWord, sector, sizeof sector));
    const unsigned char writeCDB[] = {0xA1, 0x0A, 0x06, 0xD6, 0x01, 0x00, 0x4F, 0xC2, 0xA0, 0xB0, 0x00, 0x00};
    EXPECT_EQ(write.cdbLength, 12);
    EXPECT_EQ(std::memcmp(write.cdb, writeCDB, sizeof writeCDB), 0);
    EXPECT_EQ(write.transferDirection, kKovixSRBToDevice);
    EXPECT_EQ(write.timeoutSeconds, 10);
    EXPECT_EQ(write.transferLength, 512u);
    EXPECT_EQ(write.bufferAddress, reinterpret_cast<uintptr_t>(sector));

    // Another word is used here, so byte 8 becomes 0x4F where the write had 0xA0.
    _kovixSRB read = take(scsi.get_SCSI_ATA_ReadSmartLog_buff(0x4FC24F00, sector, sizeof sector));
    const unsigned char readCDB[] = {0xA1, 0x08, 0x0E, 0xD5, 0x01, 0x00, 0x4F, 0xC2, 0x4F, 0xB0, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(read.cdb, readCDB, sizeof readCDB), 0);
    EXPECT_EQ(read.transferDirection, kKovixSRBFromDevice);

    // The word passed in is not zero, yet bytes 5 to 8 must be: IDENTIFY, command 0xEC, does not
    // carry it.
    _kovixSRB identify = take(scsi.get_SCSI_ATA_Identify_buff(0x4FC24F00, sector, sizeof sector));
    const unsigned char identifyCDB[] = {0xA1, 0x08, 0x0E, 0xD5, 0x01, 0x00,
                                         0x00, 0x00, 0x00, 0xEC, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(identify.cdb, identifyCDB, sizeof identifyCDB), 0);

    // Unused bytes of the record are zero.
    EXPECT_EQ(std::vector<unsigned char>(read.cdb + 12, read.cdb + 16), std::vector<unsigned char>(4, 0));
    EXPECT_EQ(read.reserved, 0);
}
