#include "SCSIUtilities.h"

#include <KovixPassThrough/KovixPassThroughRecords.h>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "ATAUtilities.h"
#include "IOKitUtilitiesMac.h"
#include "VuDeviceDiskObject.h"

namespace Kovix {

namespace {

const uint8_t kTestUnitReady = 0x00;
const uint8_t kATAPassThrough12 = 0xA1;
const uint8_t kRead10 = 0x28;
const uint8_t kRead16 = 0x88;
const int kAcquireAttempts = 5;
const unsigned kAcquireRetryMicroseconds = 5000;
const uint8_t kStatusGood = 0x00;

// The acquire record for TEST UNIT READY and `opcode`, as the driver expects it on the way in.
_kovixScsiCmd acquireRecord(uint8_t opcode, uint8_t key)
{
    // Both opcodes are combined with the key by XOR: for opcode 0x28 and key 5 the record holds
    // 0x05 and 0x2D. The whole record is cleared first so that unused fields go out as zero, and
    // the scramble step runs last, over the finished fields.
    _kovixScsiCmd record;
    std::memset(&record, 0, sizeof record);
    record.opcodeCount = 2;
    record.opcodeKey = key;
    record.opcodes[0] = kTestUnitReady ^ key;
    record.opcodes[1] = opcode ^ key;
    KovixScrambleRecord(record);
    return record;
}

// The key is drawn from 0 to 7, so about one attempt in eight draws the refused 0. Five such draws
// in a row happen about once in 32768 commands.
kern_return_t acquire(io_connect_t connection, uint8_t opcode)
{
    // A key of 0 is refused by the driver; the caller's retry draws another one.
    _kovixScsiCmd record = acquireRecord(opcode, static_cast<uint8_t>(random() % 8));
    return IOConnectCallStructMethod(connection, kKovixScsiType00Acquire, &record, sizeof record, nullptr,
                                     nullptr);
}

// ATA PASS-THROUGH(12) around a task file: PIO data-in from the device or data-out to it, the
// length in blocks given by the sector count.
void passThroughCDB(const unsigned char* taskFile, bool read, unsigned char* cdb)
{
    cdb[0] = kATAPassThrough12;
    // The protocol number sits in bits 1 to 4: 4 for PIO data-in gives 0x08, and 5 for PIO
    // data-out gives 0x0A.
    cdb[1] = read ? 0x08 : 0x0A;
    // The low two bits, value 2, say that the sector count field holds the length, and 0x04 says
    // that it counts blocks. Bit 0x08 is set only for transfers from the device.
    cdb[2] = read ? 0x0E : 0x06;
    // The eight bytes land in positions 3 to 10, so the task file must start with features and
    // sector count, in the order the command block has them. Byte 11 is the control byte.
    std::memcpy(cdb + 3, taskFile, 8);
    cdb[11] = 0;
}

// An equal path is not below. The slash test keeps an entry ending in "@1" from claiming one
// ending in "@10", and the size test makes that index valid.
bool isBelow(const std::string& path, const std::string& ancestorPath)
{
    return path.size() > ancestorPath.size() && path.compare(0, ancestorPath.size(), ancestorPath) == 0 &&
           path[ancestorPath.size()] == '/';
}

} // namespace

SCSIUtilities::SCSIUtilities(const VuDeviceDiskObject* device)
    : _device(device), _timeout(10), _driverClassName("KovixScsiType00"), _connection(0), _locked(false),
      _lastTaskStatus(0xFF)
{
    if (!_device)
        return;
    // The destructor still needs the device to unlock it, so a reference is held for the life of
    // this object.
    _device->retain();

    uint16_t productID = 0;
    std::string entryPath;
    VuDeviceInterface devInterface = VuDeviceInterfaceNone;
    {
        // The fields are copied in a scope of their own, so the read guard is gone before the wait
        // for the drive's lock begins.
        VuDeviceDiskObject::ReadGuard guard(_device);
        devInterface = _device->devInterface();
        entryPath = _device->entryPoint();
        if (devInterface == VuDeviceInterfaceUSB && _device->data())
            productID = static_cast<const VuDeviceDiskDataUSB*>(_device->data())->productID;
        else if (devInterface == VuDeviceInterfaceFireWire && _device->data())
            productID = static_cast<const VuDeviceDiskDataFireWire*>(_device->data())->productID;
    }
    // On another interface nothing is locked or opened, and sendSCSICommand answers 1.
    if (devInterface != VuDeviceInterfaceUSB && devInterface != VuDeviceInterfaceFireWire)
        return;

    // The lock is taken before the driver is opened and is kept even when no connection results;
    // `_locked` tells the destructor to give it back.
    _device->kextMutexLock();
    _locked = true;
    _connection = openConnection(devInterface == VuDeviceInterfaceUSB, productID, entryPath);
}

io_connect_t SCSIUtilities::openConnection(bool usb, uint16_t productID, const std::string& entryPath) const
{
    io_iterator_t services = 0;
    // The matching dictionary is consumed by this call, so it needs no release here.
    if (IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching(_driverClassName.c_str()),
                                     &services) != KERN_SUCCESS)
        return 0;
    io_connect_t connection = 0;
    while (io_service_t service = IOIteratorNext(services)) {
        // A product id names a model: of two drives of one model, the instance of this drive
        // is the one below the drive's own registry entry. That test comes first: it reads one
        // path, where the product id is searched for up through the parents, so the walk past
        // the other drives' instances costs little however many are attached.
        bool ours = true;
        // With an empty entry path the product id alone decides, and the first instance with that
        // id is taken.
        if (!entryPath.empty()) {
            io_string_t path = {};
            ours = IORegistryEntryGetPath(service, kIOServicePlane, path) == KERN_SUCCESS &&
                   isBelow(path, entryPath);
        }
        if (ours) {
            const uint16_t serviceProduct = usb ? MacUtilities::GetUSBProductID(service, true)
                                                : MacUtilities::GetFWProductID(service, true);
            ours = serviceProduct == productID;
        }
        // A failed open does not end the walk; the next instance is tried.
        if (ours && IOServiceOpen(service, mach_task_self(), 0, &connection) != KERN_SUCCESS)
            connection = 0;
        IOObjectRelease(service);
        if (connection)
            break;
    }
    IOObjectRelease(services);
    return connection;
}

SCSIUtilities::~SCSIUtilities()
{
    // The order matters: the connection closes while the lock is still held, and the device is
    // released last because unlocking uses it.
    if (_connection)
        IOServiceClose(_connection);
    _connection = 0;
    if (_locked)
        _device->kextMutexUnlock();
    if (_device)
        _device->release();
}

void SCSIUtilities::defineSCSIDriver(const std::string& driverClassName)
{
    _driverClassName = driverClassName;
}

unsigned char* SCSIUtilities::get_OS_SCSI_buff(unsigned char* cdb, unsigned long cdbLength,
                                               unsigned char* buffer, unsigned long length, bool read)
{
    unsigned char* record = new unsigned char[sizeof(_kovixSRB)];
    _kovixSRB srb;
    std::memset(&srb, 0, sizeof srb);
    // The copy stops at the size of the record's command field, and a shorter command leaves zeros
    // behind it.
    unsigned long copied = cdbLength < sizeof srb.cdb ? cdbLength : sizeof srb.cdb;
    if (cdb)
        std::memcpy(srb.cdb, cdb, copied);
    srb.cdbLength = static_cast<uint8_t>(cdbLength);
    srb.transferDirection = read ? kKovixSRBFromDevice : kKovixSRBToDevice;
    srb.timeoutSeconds = _timeout;
    // Only the address is stored, so the buffer must stay alive and in place until sendSCSICommand
    // has returned.
    srb.bufferAddress = reinterpret_cast<uintptr_t>(buffer);
    srb.transferLength = static_cast<uint32_t>(length);
    std::memcpy(record, &srb, sizeof srb);
    return record;
}

int SCSIUtilities::sendSCSICommand(unsigned char* srb)
{
    // Cleared first, so a failed send can't leave the status of an earlier command behind. From
    // here on a record passed in is freed on every path and must not be used again.
    _lastTaskStatus = 0xFF;
    if (!srb)
        return 1;
    if (!_connection) {
        delete[] srb;
        return 1;
    }
    // The first byte of the record is the opcode to acquire. When all attempts are refused the
    // request is still sent, and the driver's answer to it decides the result.
    for (int attempt = 0; attempt < kAcquireAttempts; ++attempt) {
        if (acquire(_connection, srb[0]) == KERN_SUCCESS)
            break;
        usleep(kAcquireRetryMicroseconds);
    }
    _kovixSRBStatus status;
    std::memset(&status, 0, sizeof status);
    size_t statusSize = sizeof status;
    kern_return_t result = IOConnectCallStructMethod(_connection, kKovixScsiType00SendSRB, srb,
                                                     sizeof(_kovixSRB), &status, &statusSize);
    delete[] srb;
    // The status record is not examined: the caller's reply checks notice a failed command.
    if (result == KERN_SUCCESS)
        _lastTaskStatus = status.taskStatus;
    return result == KERN_SUCCESS ? 0 : 1;
}

int SCSIUtilities::sendGoodSCSICommand(unsigned char* srb)
{
    return sendSCSICommand(srb) == 0 && _lastTaskStatus == kStatusGood ? 0 : 1;
}

unsigned char* SCSIUtilities::get_SCSI_ATA_Generic_buff(unsigned char* taskFile, bool read,
                                                        unsigned char* buffer, unsigned long length)
{
    unsigned char cdb[12];
    // The command block may live on the stack because get_OS_SCSI_buff copies it into the record.
    passThroughCDB(taskFile, read, cdb);
    return get_OS_SCSI_buff(cdb, sizeof cdb, buffer, length, read);
}

unsigned char* SCSIUtilities::get_SCSI_ATA_WriteSmartLog_buff(unsigned long registerWord,
                                                              unsigned char* buffer, unsigned long length)
{
    unsigned char taskFile[8];
    ATAUtilities::fill_ATA_WriteSmartLog_buff(registerWord, taskFile);
    return get_SCSI_ATA_Generic_buff(taskFile, false, buffer, length);
}

unsigned char* SCSIUtilities::get_SCSI_ATA_ReadSmartLog_buff(unsigned long registerWord,
                                                             unsigned char* buffer, unsigned long length)
{
    unsigned char taskFile[8];
    ATAUtilities::fill_ATA_ReadSmartLog_buff(registerWord, taskFile);
    return get_SCSI_ATA_Generic_buff(taskFile, true, buffer, length);
}

unsigned char* SCSIUtilities::get_SCSI_ATA_Identify_buff(unsigned long unused, unsigned char* buffer,
                                                         unsigned long length)
{
    unsigned char taskFile[8];
    ATAUtilities::fill_ATA_Identify_buff(unused, taskFile);
    return get_SCSI_ATA_Generic_buff(taskFile, true, buffer, length);
}

int SCSIUtilities::do_SCSI_ATA_WriteReadSmartLog_cmd(unsigned long registerWord, unsigned char* request,
                                                     unsigned long requestLength, unsigned char* reply,
                                                     unsigned long replyLength)
{
    // A refused write leaves the drive's previous reply in its log; with every command object
    // starting at sequence 0, reading it would pass the reply checks.
    if (sendGoodSCSICommand(get_SCSI_ATA_WriteSmartLog_buff(registerWord, request, requestLength)) != 0)
        return 1;
    return sendGoodSCSICommand(get_SCSI_ATA_ReadSmartLog_buff(registerWord, reply, replyLength));
}

unsigned char* SCSIUtilities::get_SCSI_READ(unsigned char* buffer, unsigned long bufferLength,
                                            unsigned long long lba, unsigned long count,
                                            unsigned long blockSize, bool fua)
{
    // Dividing back detects a product that wrapped around; the test for zero keeps the division
    // valid.
    unsigned long long byteCount = static_cast<unsigned long long>(count) * blockSize;
    if (blockSize != 0 && byteCount / blockSize != count)
        return nullptr;
    // The request record carries a 32-bit byte count.
    if (byteCount > bufferLength || byteCount > 0xFFFFFFFFull)
        return nullptr;
    unsigned char cdb[16] = {};
    unsigned long cdbLength = 10;
    // Block 0xFFFFFFFF with a count of 8 still fits READ(10); block 0x100000000 or a count of
    // 0x10000 needs READ(16).
    if (lba > 0xFFFFFFFFull || count > 0xFFFF) {
        cdbLength = 16;
        cdb[0] = kRead16;
        // Fields are big-endian: block 0x123456789 is stored as 00 00 00 01 23 45 67 89.
        for (int i = 0; i < 8; ++i)
            cdb[2 + i] = static_cast<unsigned char>(lba >> (8 * (7 - i)));
        for (int i = 0; i < 4; ++i)
            cdb[10 + i] = static_cast<unsigned char>(static_cast<unsigned long long>(count) >> (8 * (3 - i)));
    } else {
        cdb[0] = kRead10;
        for (int i = 0; i < 4; ++i)
            cdb[2 + i] = static_cast<unsigned char>(lba >> (8 * (3 - i)));
        cdb[7] = static_cast<unsigned char>(count >> 8);
        cdb[8] = static_cast<unsigned char>(count);
    }
    // FUA is bit 3 of byte 1 in both command forms, so it is set once after the branch.
    cdb[1] = static_cast<unsigned char>(fua ? 1u << 3 : 0u);
    return get_OS_SCSI_buff(cdb, cdbLength, buffer, static_cast<unsigned long>(byteCount), true);
}

// Makes a single attempt without the retry of sendSCSICommand, so a draw of key 0 shows up as a
// refusal.
kern_return_t TestAcquire(unsigned int connection, unsigned char opcode)
{
    return acquire(connection, opcode);
}

} // namespace Kovix
