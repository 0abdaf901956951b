#include "ATAUtilities.h"

#include <cstdio>
#include <set>
#include <string>

#include "IOKitUtilitiesMac.h"
#include "VuDeviceDiskObject.h"
#include "VuMutex.h"
#include "VuThread.h"

namespace Kovix {

namespace {

// The pause follows each failed attempt, the last one too, so a constructor that finds nothing
// sleeps about a second, 10 times 100 ms, with the kext mutex held.
const int kInterfaceAttempts = 10;
const unsigned kInterfaceRetryMilliseconds = 100;
// Writing and reading use the same log address, so a reply is fetched from where its request went.
const UInt32 kVendorLogAddress = 0;

// The caller's buffer must hold 8 bytes. The low 32 bits of the register word go to bytes 2 to 5,
// lowest first: 0x11223344 becomes 44 33 22 11.
void fillSmartLogTaskFile(unsigned char features, unsigned long registerWord, unsigned char* taskFile)
{
    taskFile[0] = features;
    taskFile[1] = 1;
    for (int i = 0; i < 4; ++i)
        taskFile[2 + i] = static_cast<unsigned char>(registerWord >> (8 * i));
    taskFile[6] = 0xB0; // SMART
    taskFile[7] = 0;
}

// Entry paths that some transport has found in the registry. The retries wait for an entry
// that is not there yet; one that was found and is missing now has gone with its drive, and
// waiting for it would only hold the drive's pass-through lock from the other threads that
// want the drive (each poller and the main thread in turn, a second each).
class ReachedEntries
{
public:
    void add(const std::string& path)
    {
        VuMutexLocker locker(_mutex);
        _paths.insert(path);
    }
    bool contains(const std::string& path) const
    {
        VuMutexLocker locker(_mutex);
        return _paths.count(path) != 0;
    }

private:
    VuMutex _mutex;
    std::set<std::string> _paths;
};

ReachedEntries& reachedEntries()
{
    static ReachedEntries entries;
    return entries;
}

} // namespace

ATAUtilities::ATAUtilities(const VuDeviceDiskObject* device)
    : _device(device), _service(0), _smartInterface(nullptr), _plugInInterface(nullptr), _locked(false)
{
    if (!_device)
        return;
    _device->retain();

    VuDeviceInterface devInterface = VuDeviceInterfaceNone;
    std::string entryPath;
    {
        VuDeviceDiskObject::ReadGuard guard(_device);
        devInterface = _device->devInterface();
        entryPath = _device->entryPoint();
    }
    if (devInterface != VuDeviceInterfaceThunderbolt) {
        std::printf("#### Try to send ATA command to a device without Thunderbolt interface\n");
        return;
    }

    _device->kextMutexLock();
    _locked = true;

    for (int attempt = 0; attempt < kInterfaceAttempts; ++attempt) {
        io_registry_entry_t pciEntry = IORegistryEntryFromPath(kIOMasterPortDefault, entryPath.c_str());
        bool gone = false;
        if (!pciEntry) {
            std::printf("#### ERROR no pciEntry\n");
            gone = reachedEntries().contains(entryPath);
        } else {
            reachedEntries().add(entryPath);
            if (_service)
                IOObjectRelease(_service);
            _service = MacUtilities::SmartCapableService(pciEntry);
            if (!_service) {
                std::printf("#### ERROR devport is NULL\n");
            } else {
                io_string_t path = {};
                IORegistryEntryGetPath(_service, kIOServicePlane, path);
                std::printf("  Path   : %s\n", path);
                SInt32 score = 0;
                if (IOCreatePlugInInterfaceForService(_service, kIOATASMARTUserClientTypeID,
                                                      kIOCFPlugInInterfaceID, &_plugInInterface,
                                                      &score) == KERN_SUCCESS &&
                    _plugInInterface) {
                    void* smart = nullptr;
                    (*_plugInInterface)
                        ->QueryInterface(_plugInInterface, CFUUIDGetUUIDBytes(kIOATASMARTInterfaceID),
                                         &smart);
                    _smartInterface = static_cast<IOATASMARTInterface**>(smart);
                    IOObjectRelease(pciEntry);
                    break;
                }
                _plugInInterface = nullptr;
                std::printf("#### ERROR - kern error\n");
            }
        }
        if (pciEntry)
            IOObjectRelease(pciEntry);
        std::printf("#### ERROR Try do send ATA command but ATAUtilities is not correctly initilized.\n");
        std::fflush(stdout);
        if (gone)
            break;
        VuThread::MSleep(kInterfaceRetryMilliseconds);
    }
    std::fflush(stdout);
}

// The SMART interface goes before the plug-in it was obtained from. The mutex is unlocked after
// these and the service are gone, and the device is released last because unlocking still needs
// it.
ATAUtilities::~ATAUtilities()
{
    if (_smartInterface)
        (*_smartInterface)->Release(_smartInterface);
    _smartInterface = nullptr;
    if (_plugInInterface)
        IODestroyPlugInInterface(_plugInInterface);
    _plugInInterface = nullptr;
    if (_service)
        IOObjectRelease(_service);
    _service = 0;
    if (_locked)
        _device->kextMutexUnlock();
    if (_device)
        _device->release();
}

int ATAUtilities::do_ATA_WriteSmartLog_cmd(unsigned long, unsigned char* buffer, unsigned long length)
{
    return _smartInterface &&
                   (*_smartInterface)
                           ->SMARTWriteLogAtAddress(_smartInterface, kVendorLogAddress, buffer,
                                                    static_cast<UInt32>(length)) == kIOReturnSuccess
               ? 0
               : 1;
}

int ATAUtilities::do_ATA_ReadSmartLog_cmd(unsigned long, unsigned char* buffer, unsigned long length)
{
    return _smartInterface && (*_smartInterface)
                                      ->SMARTReadLogAtAddress(_smartInterface, kVendorLogAddress, buffer,
                                                              static_cast<UInt32>(length)) == kIOReturnSuccess
               ? 0
               : 1;
}

// A failed write ends the exchange with the reply buffer untouched. The kext mutex, held since the
// constructor, keeps others that take it from getting between the write and the read.
int ATAUtilities::do_ATA_WriteReadSmartLog_cmd(unsigned long registerWord, unsigned char* request,
                                               unsigned long requestLength, unsigned char* reply,
                                               unsigned long replyLength)
{
    int result = do_ATA_WriteSmartLog_cmd(registerWord, request, requestLength);
    if (result != 0)
        return result;
    return do_ATA_ReadSmartLog_cmd(registerWord, reply, replyLength);
}

int ATAUtilities::do_ATA_Identify_buff(unsigned long, unsigned char* buffer, unsigned long length)
{
    if (!_smartInterface)
        return 1;
    UInt32 actual = 0;
    return (*_smartInterface)
                       ->GetATAIdentifyData(_smartInterface, buffer, static_cast<UInt32>(length), &actual) ==
                   kIOReturnSuccess
               ? 0
               : 1;
}

void ATAUtilities::fill_ATA_WriteSmartLog_buff(unsigned long registerWord, unsigned char* taskFile)
{
    fillSmartLogTaskFile(0xD6, registerWord, taskFile);
}

void ATAUtilities::fill_ATA_ReadSmartLog_buff(unsigned long registerWord, unsigned char* taskFile)
{
    fillSmartLogTaskFile(0xD5, registerWord, taskFile);
}

// Takes the SMART layout and replaces the command byte, so the result is D5 01 00 00 00 00 EC 00.
void ATAUtilities::fill_ATA_Identify_buff(unsigned long, unsigned char* taskFile)
{
    fillSmartLogTaskFile(0xD5, 0, taskFile);
    taskFile[6] = 0xEC; // IDENTIFY DEVICE
}

} // namespace Kovix
