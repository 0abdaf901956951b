#include "VuFirmwareChipAsmedia.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "SCSIUtilities.h"
#include "VuApplication.h"
#include "VuDeviceDiskObject.h"
#include "VuDisk.h"
#include "VuLogger.h"
#include "VuThread.h"

namespace Kovix {

// A relative name, so the file lands in the current working directory, and updates that share a
// directory share this file. generateFirmwareImage writes it; updateFirmware reads and removes it.
const char VuFirmwareChipAsmedia::TempBinData[] = "Asmedia105XTempBinData.bin";

namespace {

const char kUpdateContext[] = "VuFirmwareChipAsmedia::updateFirmware";
const char kImageContext[] = "VuFirmwareChipAsmedia::generateFirmwareImage";
const char kConfigurationError[] =
    "*** Error - Asmedia105X::getConfiguration() - readConfigInEEPROM(deviceInfo, "
    "readLen, (unsigned char*) &_configuration).";
const unsigned int kStepPauseMs = 2000;

// The message is dropped without notice when there is no application or no logger.
void logInfo(const std::string& message, const char* context)
{
    if (VuApplication* application = VuApplication::GetInstance()) {
        if (const VuLogger* logger = application->logger())
            logger->info(message, context);
    }
}

// The result of fclose is lost here, which is fine for reading; a writer that must know about a
// failed flush has to release the pointer and close the file itself.
struct FileCloser
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The file's length, or -1; leaves the position at the start.
long fileLength(std::FILE* file)
{
    if (std::fseek(file, 0, SEEK_END) != 0)
        return -1;
    // ftell can answer -1 as well, which passes through as the failure value.
    const long length = std::ftell(file);
    std::rewind(file);
    return length;
}

// One vendor command block on a transport of its own. The transport counts a command that
// ended with CHECK CONDITION as sent; a chip that refuses a block must not read as success.
bool sendVendorBlock(const unsigned char (&cdb)[16], unsigned char* data, unsigned long length, bool read,
                     const VuDeviceDiskObject* device)
{
    if (length > 0xFFFFFFFFul) // the request record carries a 32-bit byte count
        return false;
    SCSIUtilities scsi(device);
    unsigned char command[16];
    std::memcpy(command, cdb, sizeof command);
    return scsi.sendGoodSCSICommand(scsi.get_OS_SCSI_buff(command, sizeof command, data, length, read)) == 0;
}

} // namespace

VuFirmwareChipAsmedia::VuFirmwareChipAsmedia() : _configuration() {}

std::string VuFirmwareChipAsmedia::firmwareVersion(VuDeviceDiskObject* device)
{
    // Bytes not listed are zero, here and in the other command blocks.
    const unsigned char cdb[16] = {0xE4, 0x06, 0x00, 0x07, 0xF0};
    unsigned char version[6] = {};
    if (!sendVendorBlock(cdb, version, sizeof version, true, device))
        return std::string();
    char text[32];
    // Six bytes 01 02 03 04 05 06 become "010203.04.05.06", 15 characters, well within the buffer.
    std::snprintf(text, sizeof text, "%02X%02X%02X.%02X.%02X.%02X", version[0], version[1], version[2],
                  version[3], version[4], version[5]);
    return text;
}

bool VuFirmwareChipAsmedia::resetChip(VuDeviceDiskObject* device)
{
    const unsigned char cdb[16] = {0xE8};
    // The six reply bytes go into `_configuration` and replace what getConfiguration put there, so
    // the configuration has to be read again before it is written.
    return sendVendorBlock(cdb, _configuration, 6, true, device);
}

bool VuFirmwareChipAsmedia::readConfigInEEPROM(unsigned char length, unsigned char* data,
                                               VuDeviceDiskObject* device)
{
    // The length stands in the command block and is also the transfer length; both come from one
    // parameter so they agree. As a single byte it allows at most 255.
    const unsigned char cdb[16] = {0xE0, 0x00, 0x00, 0x00, length};
    return sendVendorBlock(cdb, data, length, true, device);
}

bool VuFirmwareChipAsmedia::writeConfigurationInEEPROM(unsigned char length, unsigned char* data,
                                                       VuDeviceDiskObject* device)
{
    const unsigned char cdb[16] = {0xE1, 0x00, 0x00, 0x00, length};
    return sendVendorBlock(cdb, data, length, false, device);
}

bool VuFirmwareChipAsmedia::writeFirmwareInEEPROM(unsigned long length, unsigned char* data,
                                                  VuDeviceDiskObject* device)
{
    // The command block carries no length: the whole image goes out in one transfer, whose size is
    // known from the request record alone.
    const unsigned char cdb[16] = {0xE3};
    return sendVendorBlock(cdb, data, length, false, device);
}

bool VuFirmwareChipAsmedia::getConfiguration(VuDeviceDiskObject* device)
{
    if (!readConfigInEEPROM(ConfigurationSize, _configuration, device)) {
        std::printf("%s\n", kConfigurationError);
        std::fflush(stdout);
        return false;
    }
    return true;
}

bool VuFirmwareChipAsmedia::generateFirmwareImage(std::string firmwareFileName)
{
    File firmware(std::fopen(firmwareFileName.c_str(), "rb"));
    if (!firmware) {
        logInfo("The firmware file " + firmwareFileName + " can't be opened !\n", kImageContext);
        return false;
    }
    const long length = fileLength(firmware.get());
    if (length < 0)
        return false;
    // The image is built in one buffer around the file's bytes and written at once.
    const size_t size = static_cast<size_t>(length);
    std::unique_ptr<unsigned char[]> image(new (std::nothrow) unsigned char[size + 4]);
    if (!image)
        return false;
    unsigned char* bytes = image.get() + 2;
    const size_t read = std::fread(bytes, 1, size, firmware.get());
    firmware.reset();
    if (read != size)
        return false;

    unsigned char checksum = 0;
    for (size_t i = 0; i < size; ++i)
        checksum = static_cast<unsigned char>(checksum + bytes[i]);
    image[0] = static_cast<unsigned char>(length & 0xFF);
    image[1] = static_cast<unsigned char>((length >> 8) & 0xFF);
    image[size + 2] = getFirmwareSignature();
    image[size + 3] = checksum;

    // A stale image is removed rather than truncated: the file system writes a file that was
    // truncated on opening back when it is closed, which costs more than the whole build.
    std::remove(TempBinData);
    File out(std::fopen(TempBinData, "wb"));
    if (!out)
        return false;
    const bool written = std::fwrite(image.get(), 1, size + 4, out.get()) == size + 4;
    if (std::fclose(out.release()) != 0 || !written)
        return false;

    File check(std::fopen(TempBinData, "rb"));
    if (!check)
        return false;
    return fileLength(check.get()) == length + 4;
}

bool VuFirmwareChipAsmedia::updateFirmware(VuDeviceDiskObject* device, const std::string& firmwareFileName)
{
    // The unmount results are not examined: a disk that stays mounted does not stop the update.
    // The disks are read under the guard, so that a merge into the drive on another thread
    // neither frees nor rewrites one while it is ejected.
    if (device) {
        VuDeviceDiskObject::ReadGuard guard(device);
        for (const VuDisk* disk : device->listDisks())
            disk->eject();
    }
    logInfo("_device->unmountDisk() => OK\n", kUpdateContext);

    if (!generateFirmwareImage(firmwareFileName)) {
        logInfo("*** Error - Asmedia1051::updateDevice(const string firmwareFileName) - "
                "generateFirmwareImage(firmwareFileName).\n",
                kUpdateContext);
        return false;
    }
    logInfo("generateFirmwareImage(firmwareFileName) => OK\n", kUpdateContext);

    File image(std::fopen(TempBinData, "rb"));
    if (!image) {
        logInfo("The bin file can't be read !\n", kUpdateContext);
        return false;
    }
    logInfo("fopen(TEMP_BIN_DATA, \"rb\") => OK\n", kUpdateContext);

    const long fileSize = fileLength(image.get());
    if (fileSize < 0) {
        logInfo("The bin file can't be read !\n", kUpdateContext);
        return false;
    }
    std::unique_ptr<unsigned char[]> pDataBuf(
        fileSize > 0 ? new (std::nothrow) unsigned char[static_cast<size_t>(fileSize)] : nullptr);
    if (!pDataBuf) {
        std::printf("Memory can't be allocated !\n");
        std::fflush(stdout);
        return false;
    }
    const size_t read = std::fread(pDataBuf.get(), 1, static_cast<size_t>(fileSize), image.get());
    image.reset();
    if (std::remove(TempBinData) != 0)
        logInfo(std::string("The file ") + TempBinData + " can't be deleted !\n", kUpdateContext);
    if (read != static_cast<size_t>(fileSize)) {
        logInfo("The bin file can't be read !\n", kUpdateContext);
        return false;
    }

    VuThread::MSleep(kStepPauseMs);
    if (!getConfiguration(device)) {
        logInfo(
            "*** Error - Asmedia1051::updateDevice(const string firmwareFileName) - getConfiguration().\n",
            kUpdateContext);
        return false;
    }
    std::printf("getConfiguration() => OK\n");
    std::fflush(stdout);

    VuThread::MSleep(kStepPauseMs);
    if (!writeConfigurationInEEPROM(ConfigurationSize, _configuration, device)) {
        logInfo("*** Error - Asmedia1051::updateDevice(const string firmwareFileName) - Write configuration: "
                "Access to device EEPROM failed ! ***\n",
                kUpdateContext);
        return false;
    }
    logInfo("writeConfigurationInEEPROM(configSize, (unsigned char *) &_configuration) => OK\n",
            kUpdateContext);

    if (!writeFirmwareInEEPROM(static_cast<unsigned long>(fileSize), pDataBuf.get(), device)) {
        logInfo(
            "*** Error - Asmedia1051::updateDevice(const string firmwareFileName) - Write firmware: Access "
            "to device EEPROM failed ! ***\n",
            kUpdateContext);
        return false;
    }
    logInfo("writeFirmwareInEEPROM(fileSize, pDataBuf) => OK\n", kUpdateContext);
    return true;
}

} // namespace Kovix
