#include "VuDeviceDiskProvider.h"

#include <KovixHardwareConfig.h>
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "IOKitUtilitiesMac.h"
#include "VuApplication.h"
#include "VuDeviceDiskObject.h"
#include "VuDisk.h"
#include "VuLogger.h"
#include "VuThread.h"
#include "VuVolumePartitionObject.h"

namespace Kovix {

// Registration texts: the callback recognises a registration by these very pointers.
static const char FirstMatch[] = "IOServiceFirstMatch";
static const char Terminate[] = "IOServiceTerminate";
static const char FireWireClass[] = "IOFireWireDevice";
static const char USBClass[] = "IOUSBDevice";
static const char USBHostClass[] = "IOUSBHostDevice";
static const char ThunderboltClass[] = "IOThunderboltSwitch";
static const char MediaClass[] = "IOMedia";

// The Thunderbolt adapter type of a switch's upstream port.
static const int32_t UpstreamPortAdapterType = 0x100102;
// A one-second sleep follows each try, so a port that never shows its path holds the calling
// thread for about ten seconds.
static const int UpstreamPortTries = 10;

static VuLogger* Logger()
{
    return VuApplication::GetInstance()->logger();
}

// The text of a string property, released; empty when missing.
static std::string TakeString(CFStringRef string)
{
    // CFRelease() must not be given null. The caller hands over a reference it owns, so a borrowed
    // string must not be passed here.
    if (string == nullptr)
        return std::string();
    std::string text = MacUtilities::GetStringFromCFString(string);
    CFRelease(string);
    return text;
}

static std::string ServicePath(io_registry_entry_t service)
{
    io_string_t path;
    // On failure the path is empty, which the matching takes as no path at all: a drive with an
    // empty path holds no disk, and a disk with one is not kept waiting.
    if (IORegistryEntryGetPath(service, kIOServicePlane, path) != KERN_SUCCESS)
        return std::string();
    return std::string(path);
}

static std::string HexSerial(int64_t value)
{
    char text[32];
    // Lower-case digits without prefix or padding: 0xA1B2 gives "a1b2". The cast keeps a value
    // with its top bit set from being read as signed, so -1 gives sixteen "f" digits, which fit
    // the buffer with the closing zero.
    snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
    return std::string(text);
}

// A text that comes from the device (a serial, a name, a registry path) printed on one line of
// standard output, where the log lines go too.
static void PrintText(const char* format, const std::string& text)
{
    printf(format, VuLogger::OutsideText(text).c_str());
}

// The first lines of a drive's block on standard output.
static void PrintDeviceBlock(const VuDeviceDiskObject* device, uint16_t productID, uint16_t vendorID)
{
    printf("\n-- Provider: Object :\n");
    PrintText("  Serial : %s\n", device->serial());
    PrintText("  Path   : %s\n", device->entryPoint());
    printf("  PID    : 0x%04X\n", productID);
    printf("  VID    : 0x%04X\n", vendorID);
}

VuDeviceDiskObject* fillMacDeviceUSBObject(io_service_t service)
{
    // A serial that cannot be read is as good as none: an empty one would name every such drive.
    const std::string serial = TakeString(MacUtilities::GetUSBSerialNumber(service, false));
    if (serial.empty())
        return nullptr;
    VuDeviceDiskObject* device = new VuDeviceDiskObject(serial);
    device->initDeviceData(VuDeviceInterfaceUSB);
    auto* record = static_cast<VuDeviceDiskDataUSB*>(device->data());
    record->productID = MacUtilities::GetUSBProductID(service, true);
    record->vendorID = MacUtilities::GetUSBVendorID(service, true);
    if (record->vendorID != KOVIX_USB_VENDOR_ID) {
        device->release();
        return nullptr;
    }
    record->productName = TakeString(MacUtilities::GetUSBProductName(service, true));
    record->usbVersion = std::to_string(MacUtilities::GetUSBVersion(service, true));
    device->setEntryPoint(ServicePath(service));

    PrintDeviceBlock(device, record->productID, record->vendorID);
    PrintText("  Name   : %s\n", record->productName);
    printf("  USB VERSION    : 0x%s\n", record->usbVersion.c_str());
    Logger()->info("Find new USB device with serial:" + VuLogger::OutsideText(device->serial()),
                   "fillMacDeviceUSBObject");
    return device;
}

VuDeviceDiskObject* fillMacDeviceFWObject(io_service_t service)
{
    int64_t guid = MacUtilities::GetFWGuid(service, false);
    if (guid == 0)
        return nullptr;
    VuDeviceDiskObject* device = new VuDeviceDiskObject(HexSerial(guid));
    device->initDeviceData(VuDeviceInterfaceFireWire);
    auto* record = static_cast<VuDeviceDiskDataFireWire*>(device->data());
    record->productID = MacUtilities::GetFWProductID(service, true);
    record->vendorID = MacUtilities::GetFWVendorID(service, true);
    record->productName = TakeString(MacUtilities::GetFWProductName(service, true));
    record->vendorName = TakeString(MacUtilities::GetFWVendorName(service, true));
    device->setEntryPoint(ServicePath(service));

    PrintDeviceBlock(device, record->productID, record->vendorID);
    PrintText("  Name   : %s\n", record->productName);
    Logger()->info("Find new FW device with serial:" + VuLogger::OutsideText(device->serial()),
                   "fillMacDeviceFWObject");
    return device;
}

static const char NoPortIterator[] =
    "ThunderboltDevice::waitForUpstreamPort - could not create iterator for ports";

// The PCI path of the switch's first upstream port that shows one; empty when none does.
static std::string WaitForUpstreamPort(io_service_t service, bool& listed)
{
    io_iterator_t ports = 0;
    listed = IORegistryEntryGetChildIterator(service, kIOServicePlane, &ports) == KERN_SUCCESS;
    if (!listed) {
        Logger()->debug(NoPortIterator, "fillMacDeviceTDBObject");
        return std::string();
    }
    std::string pciPath;
    io_service_t port;
    // The path is tested before the next port is fetched. The other way round, a port taken after
    // the path was found would never be released.
    while (pciPath.empty() && (port = IOIteratorNext(ports)) != 0) {
        if (MacUtilities::GetServiceIntProperty(port, "Adapter Type", false) == UpstreamPortAdapterType) {
            CFStringRef path = nullptr;
            // The count runs from 9 down to 0, which makes ten tries. The sleep comes after the
            // read, so even a path found at once costs one second.
            for (int count = UpstreamPortTries - 1; count >= 0 && path == nullptr; --count) {
                path = MacUtilities::GetPCIPath(port, false);
                VuThread::SSleep(1);
                printf("########### COUNT IS %d\n", count);
            }
            if (path == nullptr)
                Logger()->debug(
                    "ThunderboltDevice::waitForUpstreamPort - PCI Path is not available yet. Waiting...",
                    "fillMacDeviceTDBObject");
            // A null path becomes an empty text here, so the outer loop goes on to the next port.
            pciPath = TakeString(path);
        }
        // IOIteratorNext() hands out a reference with each object, and it has to be given back
        // whether or not the port matched.
        IOObjectRelease(port);
    }
    IOObjectRelease(ports);
    return pciPath;
}

// Identity of a Thunderbolt drive, read from its switch; null without a UID.
static VuDeviceDiskObject* NewThunderboltDevice(io_service_t service)
{
    int64_t uid = MacUtilities::GetThunderboltUID(service, false);
    // As with FireWire, zero means that there is no id to tell drives apart by. The entry path is
    // left empty for the caller to fill in where it is needed.
    if (uid == 0)
        return nullptr;
    VuDeviceDiskObject* device = new VuDeviceDiskObject(HexSerial(uid));
    device->initDeviceData(VuDeviceInterfaceThunderbolt);
    auto* record = static_cast<VuDeviceDiskDataThunderbolt*>(device->data());
    record->productID = MacUtilities::GetThunderboltProductID(service, true);
    record->vendorID = MacUtilities::GetThunderboltVendorID(service, true);
    record->productName = TakeString(MacUtilities::GetThunderboltProductName(service, true));
    record->vendorName = TakeString(MacUtilities::GetThunderboltVendorName(service, true));
    return device;
}

// The ids of the PCI function below the port: the last descendant in MSI mode wins.
static void ReadPCIFunction(const std::string& pciPath, VuDeviceDiskDataPCI& pci)
{
    io_registry_entry_t entry = IORegistryEntryFromPath(kIOMasterPortDefault, pciPath.c_str());
    // When the path no longer leads to an entry, the ids keep the zeros they were created with and
    // the drive is still reported.
    if (entry == 0)
        return;
    io_iterator_t descendants = 0;
    if (IORegistryEntryCreateIterator(entry, kIOServicePlane, kIORegistryIterateRecursively, &descendants) !=
        KERN_SUCCESS) {
        Logger()->debug(NoPortIterator, "fillMacDeviceTDBObject");
        IOObjectRelease(entry);
        return;
    }
    io_registry_entry_t function;
    // The loop does not stop at a match: a later one overwrites the ids of an earlier one, and the
    // remaining handles are released as they come.
    while ((function = IOIteratorNext(descendants)) != 0) {
        if (MacUtilities::GetServiceIntProperty(function, "IOPCIMSIMode", false) == 1) {
            pci.vendorID = MacUtilities::GetServiceShortFromDataProperty(function, "vendor-id", false);
            pci.deviceID = MacUtilities::GetServiceShortFromDataProperty(function, "device-id", false);
            pci.subsystemVendorID =
                MacUtilities::GetServiceShortFromDataProperty(function, "subsystem-vendor-id", false);
            pci.subsystemID = MacUtilities::GetServiceShortFromDataProperty(function, "subsystem-id", false);
        }
        IOObjectRelease(function);
    }
    IOObjectRelease(descendants);
    IOObjectRelease(entry);
}

VuDeviceDiskObject* fillMacDeviceTDBObject(io_service_t service)
{
    bool listed = false;
    std::string pciPath = WaitForUpstreamPort(service, listed);
    if (pciPath.empty())
        return nullptr;
    VuDeviceDiskObject* device = NewThunderboltDevice(service);
    if (device == nullptr)
        return nullptr;
    device->setEntryPoint(pciPath);
    auto* record = static_cast<VuDeviceDiskDataThunderbolt*>(device->data());
    ReadPCIFunction(pciPath, record->pciData);
    record->switchPath = ServicePath(service);

    PrintDeviceBlock(device, record->productID, record->vendorID);
    PrintText("  switchPath   : %s\n", record->switchPath);
    Logger()->info("Find new TDB device with serial:" + VuLogger::OutsideText(device->serial()),
                   "fillMacDeviceTDBObject");
    return device;
}

VuDeviceDiskObject* fillMacDeviceToRemovedTDBObject(io_service_t service)
{
    VuDeviceDiskObject* device = NewThunderboltDevice(service);
    // Where the switch was: its removal takes the drive listed there, not one plugged elsewhere.
    if (device != nullptr)
        static_cast<VuDeviceDiskDataThunderbolt*>(device->data())->switchPath = ServicePath(service);
    return device;
}

VuDisk* fillMacDiskObject(io_service_t service)
{
    if (MacUtilities::GetServiceIntProperty(service, "Whole", false) != 1)
        return nullptr;
    const std::string bsdName = TakeString(MacUtilities::GetBSDName(service, false));
    if (bsdName.empty())
        return nullptr;
    VuDisk* disk = new VuDisk();
    disk->setBSDName(bsdName);
    disk->setSectorSize(
        static_cast<uint32_t>(MacUtilities::GetServiceInt64Property(service, "Preferred Block Size", false)));
    disk->setCapacity(static_cast<uint64_t>(MacUtilities::GetServiceInt64Property(service, "Size", false)));
    CFTypeRef characteristics =
        MacUtilities::GetServiceTypeRefProperty(service, "Device Characteristics", true);
    if (characteristics != nullptr) {
        if (CFGetTypeID(characteristics) == CFDictionaryGetTypeID()) {
            CFDictionaryRef dictionary = static_cast<CFDictionaryRef>(characteristics);
            auto text = [dictionary](CFStringRef key) {
                CFTypeRef value = CFDictionaryGetValue(dictionary, key);
                if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID())
                    return std::string();
                return MacUtilities::GetStringFromCFString(static_cast<CFStringRef>(value));
            };
            disk->setModelName(text(CFSTR("Product Name")));
            disk->setVendorName(text(CFSTR("Vendor Name")));
        }
        CFRelease(characteristics);
    }
    disk->setEntryPoint(ServicePath(service));

    printf("\n-- Provider: Object :\n");
    PrintText("  BSD Name   : %s\n", disk->entryPoint());
    Logger()->info("Find new disk with BSD name:" + VuLogger::OutsideText(disk->entryPoint()),
                   "fillMacDiskObject");
    return disk;
}

VuDeviceDiskProvider::VuDeviceDiskProvider()
    : VuDiscoveryProvider("VuDeviceDiskProvider"),
      _deviceDiskObjectUpdateCallback(this, &VuDeviceDiskProvider::deviceDiskObjectUpdate, false),
      _deviceDiskObjectRemoveCallback(this, &VuDeviceDiskProvider::deviceDiskObjectRemove, false),
      _diskUpdateCallback(this, &VuDeviceDiskProvider::diskUpdate, false),
      _diskRemoveCallback(this, &VuDeviceDiskProvider::diskRemove, false)
{
    Logger()->debug("Constructor begin.", "VuDeviceDiskProvider::VuDeviceDiskProvider");
    setThreadAffinity(this);
    Logger()->debug("Constructor end.", "VuDeviceDiskProvider::VuDeviceDiskProvider");
}

VuDeviceDiskProvider::~VuDeviceDiskProvider()
{
    // First of all, so that no notification runs into a provider being taken apart: a
    // callback in progress posts nothing more, and ending the registrations waits for it.
    refusePosts();
    unregisterSystemEvents();
    _objectsMutex.lock();
    _waitingDisks.clear();
    _waitingPartitions.clear();
    _objectsMutex.unlock();
}

const char* VuDeviceDiskProvider::typeName() const
{
    return VuObject::TypeNameText;
}

void VuDeviceDiskProvider::doRegisterSystemEvents()
{
    // Posts are let in before the first registration, so that what a registration finds already
    // attached is not refused. This is the counterpart of refusePosts() in the destructor.
    acceptPosts();
    for (const char* className : {FireWireClass, USBClass, USBHostClass, ThunderboltClass, MediaClass}) {
        registerIOEvents(className, FirstMatch);
        registerIOEvents(className, Terminate);
    }
}

void VuDeviceDiskProvider::doUnregisterSystemEvents() {}

VuNotifiedServices::~VuNotifiedServices()
{
    // Gives back the handles kept by current(), once the drain is over.
    for (io_service_t service : _seen)
        IOObjectRelease(service);
}

bool VuNotifiedServices::current(io_service_t service)
{
    // Kept to the end of the drain, so that no other object can take its handle meanwhile.
    for (io_service_t seen : _seen) {
        // The same registry object can turn up twice in one drain. Its second handle is released
        // here, since the caller gives up ownership with the call.
        if (IOObjectIsEqualTo(seen, service)) {
            IOObjectRelease(service);
            return false;
        }
    }
    _seen.push_back(service);
    // Takes a notification only when the registry still agrees with it: an arrival must be in the
    // service plane, a removal must not. A device plugged in and pulled before its arrival is read
    // gives 0 where 1 is needed, and is passed over.
    return IORegistryEntryInPlane(service, kIOServicePlane) == (_arrival ? 1 : 0);
}

// The upper-cased serial the fill functions give a drive of that class; empty without one.
static std::string DeviceSerial(const char* className, io_service_t service)
{
    std::string serial;
    if (strcmp(className, USBClass) == 0 || strcmp(className, USBHostClass) == 0) {
        serial = TakeString(MacUtilities::GetUSBSerialNumber(service, false));
    } else {
        // Any class that is neither USB nor FireWire is read as Thunderbolt, so this must not be
        // called for media.
        const int64_t id = strcmp(className, FireWireClass) == 0
                               ? MacUtilities::GetFWGuid(service, false)
                               : MacUtilities::GetThunderboltUID(service, false);
        if (id != 0)
            serial = HexSerial(id);
    }
    // Brings the text to the form stored in a drive, so "a1b2" from HexSerial() becomes "A1B2".
    // The inner cast is needed because toupper() is undefined for negative characters.
    for (char& c : serial)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return serial;
}

bool IsDeviceBack(const char* className, const std::string& serial, const std::string& path)
{
    io_iterator_t services = 0;
    if (serial.empty() || path.empty() ||
        IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching(className), &services) !=
            KERN_SUCCESS)
        return false;
    bool back = false;
    io_service_t service;
    while ((service = IOIteratorNext(services)) != 0) {
        back = back || (ServicePath(service) == path && DeviceSerial(className, service) == serial);
        IOObjectRelease(service);
    }
    IOObjectRelease(services);
    return back;
}

bool IsMediaBack(const std::string& entryPath)
{
    if (entryPath.empty())
        return false;
    io_registry_entry_t media = IORegistryEntryFromPath(kIOMasterPortDefault, entryPath.c_str());
    if (media == 0)
        return false;
    // Finding an entry at the path is not enough: it must be in the service plane and be a media
    // object, since something else may have taken the place.
    const bool back = IORegistryEntryInPlane(media, kIOServicePlane) && IOObjectConformsTo(media, MediaClass);
    IOObjectRelease(media);
    return back;
}

// A removal that came after its device was back: reported now, it would take away what is
// attached. Gives null.
template <typename Object> static Object* dropRemoval(Object* object, const std::string& name)
{
    // Logged before the release, because the name may be part of the object.
    Logger()->info("Attached again, the removal is not reported: " + VuLogger::OutsideText(name),
                   "systemEventsCallback");
    object->release();
    return nullptr;
}

static void PrintEnumerated(bool arrival, const char* className)
{
    printf("  ENUMERATED\n\n");
    printf(arrival ? "NEW %s\n" : "REMOVED %s\n", className);
}

void VuDeviceDiskProvider::systemEventsCallback(io_iterator_t iterator, const char* notificationType,
                                                const char* className, bool)
{
    const bool arrival = notificationType == FirstMatch;
    VuNotifiedServices services(arrival);
    io_service_t service;
    while ((service = IOIteratorNext(iterator)) != 0) {
        if (!services.current(service))
            continue;
        if (className == USBClass || className == USBHostClass || className == FireWireClass) {
            const bool usb = className != FireWireClass;
            if (className == USBClass)
                PrintText("Dev path is :%s\n", ServicePath(service));
            VuDeviceDiskObject* device =
                usb ? fillMacDeviceUSBObject(service) : fillMacDeviceFWObject(service);
            if (device != nullptr && !arrival &&
                IsDeviceBack(className, device->serial(), ServicePath(service)))
                device = dropRemoval(device, device->serial());
            if (device != nullptr) {
                PrintEnumerated(arrival, className);
                if (arrival) {
                    postToLoop(device, [&] { _deviceDiskObjectUpdateCallback.invoke(device); });
                } else {
                    Logger()->info(
                        (usb ? "Remove USB device with serial:" : "Remove FW device with serial:") +
                            VuLogger::OutsideText(device->serial()),
                        "systemEventsCallback");
                    postToLoop(device, [&] { _deviceDiskObjectRemoveCallback.invoke(device); });
                }
            }
        } else if (className == ThunderboltClass) {
            printf("  ENUMERATED\n\n");
            VuDeviceDiskObject* device =
                arrival ? fillMacDeviceTDBObject(service) : fillMacDeviceToRemovedTDBObject(service);
            if (device != nullptr && !arrival &&
                IsDeviceBack(className, device->serial(), ServicePath(service)))
                device = dropRemoval(device, device->serial());
            if (device != nullptr) {
                printf(arrival ? "NEW %s\n" : "REMOVED %s\n", className);
                if (arrival) {
                    postToLoop(device, [&] { _deviceDiskObjectUpdateCallback.invoke(device); });
                } else {
                    Logger()->info("Remove TDB device with serial:" + VuLogger::OutsideText(device->serial()),
                                   "systemEventsCallback");
                    postToLoop(device, [&] { _deviceDiskObjectRemoveCallback.invoke(device); });
                }
            }
        } else if (className == MediaClass) {
            VuDisk* disk = fillMacDiskObject(service);
            if (disk != nullptr && !arrival && IsMediaBack(disk->entryPoint()))
                disk = dropRemoval(disk, disk->entryPoint());
            if (disk != nullptr) {
                PrintEnumerated(arrival, className);
                if (arrival) {
                    postToLoop(disk, [&] { _diskUpdateCallback.invoke(disk); });
                } else {
                    Logger()->info("Remove disk with BSD name:" + VuLogger::OutsideText(disk->entryPoint()),
                                   "systemEventsCallback");
                    postToLoop(disk, [&] { _diskRemoveCallback.invoke(disk); });
                }
            }
        }
    }
}

// Where a drive is plugged: the registry path of its device, or of a Thunderbolt drive's switch
// (its entry path is the PCI path of the switch's port, which a removal report lacks).
static std::string Place(const VuDeviceDiskObject* drive)
{
    if (drive->devInterface() == VuDeviceInterfaceThunderbolt && drive->data() != nullptr)
        return static_cast<const VuDeviceDiskDataThunderbolt*>(drive->data())->switchPath;
    return drive->entryPoint();
}

void VuDeviceDiskProvider::deviceDiskObjectUpdate(VuDeviceDiskObject* report)
{
    static const char context[] = "VuDeviceDiskProvider::deviceDiskObjectUpdate";
    Logger()->debug("Enter in the function.", context);
    // Only a drive this provider listed carries it already: the partition slots post those.
    const std::list<VuDiscoveryProvider*> providers = report->getProviders();
    const bool ours = std::find(providers.begin(), providers.end(), this) != providers.end();
    report->addProvider(this);
    _objectsMutex.lock();
    VuDeviceDiskObject* listed = nullptr;
    for (VuDiscoveryObject* object : _objects) {
        if (object->isEqual(report)) {
            listed = static_cast<VuDeviceDiskObject*>(object);
            break;
        }
    }
    if (ours && listed != report) {
        // Removed while its partition update was in flight (and maybe listed anew since):
        // listing or merging it again would report a drive, or disks, that are gone.
        _objectsMutex.unlock();
        report->release();
        return;
    }
    std::vector<VuDeviceDiskObject*> changed;
    if (listed == nullptr) {
        _objects.push_back(report);
        fileWaitingDisks(report, changed);
        _objectsMutex.unlock();
        Logger()->info("Push new object to manager.", context);
        pushNewObjectToManager(report);
        postUpdated(changed, report);
        return;
    }
    // A fresh report knows nothing of the disks filed under the listed drive.
    bool changedListed = ours ? listed->updateFromObject(report)
                              : listed->updateIdentityFromObject(static_cast<VuDeviceDiskObject*>(report));
    report->release();
    changedListed = fileWaitingDisks(listed, changed) || changedListed;
    _objectsMutex.unlock();
    postUpdated(changed, listed);
    if (!changedListed) {
        Logger()->info("The object already exist and it is unchanged.", context);
        return;
    }
    Logger()->info("Push updated object to manager.", context);
    pushUpdateObjectToManager(listed, false);
}

void VuDeviceDiskProvider::deviceDiskObjectRemove(VuDeviceDiskObject* report)
{
    static const char context[] = "VuDeviceDiskProvider::deviceDiskObjectRemove";
    Logger()->debug("Enter in the function.", context);
    // The drive listed where the report was plugged: the same drive may be listed at another
    // port already, having come back there before this removal was drained.
    const std::string place = Place(report);
    auto sameDevice = [report](const VuDiscoveryObject* object) {
        return static_cast<const VuDeviceDiskObject*>(object)->isSameDevice(report);
    };
    VuDiscoveryObject* taken = takeListed([&](const VuDiscoveryObject* object) {
        return sameDevice(object) &&
               (place.empty() || Place(static_cast<const VuDeviceDiskObject*>(object)) == place);
    });
    if (taken == nullptr) {
        report->release();
        return;
    }
    auto* listed = static_cast<VuDeviceDiskObject*>(taken);
    std::vector<VuDeviceDiskObject*> changed;
    _objectsMutex.lock();
    for (VuDisk* disk : listed->listDisks()) {
        listed->removeDisk(disk);
        letGo(disk, changed);
    }
    // The manager knows a drive by its serial: this removal takes its copy away, so the same
    // drive listed at another port arrives again.
    VuDeviceDiskObject* elsewhere = nullptr;
    for (VuDiscoveryObject* object : _objects) {
        if (sameDevice(object)) {
            elsewhere = static_cast<VuDeviceDiskObject*>(object);
            elsewhere->retain();
            break;
        }
    }
    _objectsMutex.unlock();
    report->release();
    Logger()->info("Push removed object to manager.", context);
    pushRemoveObjectToManager(listed);
    if (elsewhere != nullptr) {
        Logger()->info("Push new object to manager.", context);
        pushNewObjectToManager(elsewhere);
        elsewhere->release();
    }
    postUpdated(changed, elsewhere);
    listed->release();
}

VuDeviceDiskObject* VuDeviceDiskProvider::driveFor(const VuDisk* disk) const
{
    // The caller holds _objectsMutex. When drives are chained, the path of one can begin the path
    // of another: with matches of length 20 and 35 the second is chosen, as it is nearer to the
    // disk. A length of 0 never beats the start value, so no match gives null, and of two equal
    // lengths the first listed stays.
    VuDeviceDiskObject* chosen = nullptr;
    size_t longest = 0;
    for (VuDiscoveryObject* object : _objects) {
        auto* drive = static_cast<VuDeviceDiskObject*>(object);
        size_t size = drive->containsDiskSize(disk);
        if (size > longest) {
            longest = size;
            chosen = drive;
        }
    }
    return chosen;
}

bool VuDeviceDiskProvider::fileWaitingDisks(VuDeviceDiskObject* drive,
                                            std::vector<VuDeviceDiskObject*>& changed)
{
    bool filed = false;
    std::vector<VuDisk*> listedAlready;
    _waitingDisks.fileWith([&](VuDisk* disk) {
        if (driveFor(disk) != drive)
            return false;
        if (drive->addDisk(disk))
            filed = true;
        else
            listedAlready.push_back(disk);
        return true;
    });
    for (VuDisk* disk : listedAlready)
        letGo(disk, changed);
    return filed;
}

// Files the waiting partitions that `holder`, a drive or a disk, takes; whether it took any.
template <typename Holder>
static bool FileWaitingPartitions(VuWaitingObjects<VuVolumePartitionObject>& waiting, Holder* holder)
{
    return waiting.fileWith([holder](VuVolumePartitionObject* partition) {
        if (!holder->updateVolume(partition))
            return false;
        partition->release();
        return true;
    });
}

// Partitions are known by their BSD name.
static auto NamedAs(const VuVolumePartitionObject* partition)
{
    return [partition](const VuVolumePartitionObject* other) { return other->isSameDevice(partition); };
}

VuDeviceDiskObject* VuDeviceDiskProvider::filePartition(const VuVolumePartitionObject* partition)
{
    // A newer report of a partition that waits takes its place.
    _waitingPartitions.drop(NamedAs(partition));
    for (VuDiscoveryObject* object : _objects) {
        auto* drive = static_cast<VuDeviceDiskObject*>(object);
        if (drive->updateVolume(partition))
            return drive;
    }
    // A disk still waiting for its drive keeps its partitions too; nothing to push yet.
    for (VuDisk* disk : _waitingDisks.objects()) {
        if (disk->updateVolume(partition))
            return nullptr;
    }
    _waitingPartitions.wait(static_cast<VuVolumePartitionObject*>(partition->getCopy()));
    return nullptr;
}

void VuDeviceDiskProvider::letGo(VuDisk* disk, std::vector<VuDeviceDiskObject*>& changed)
{
    for (VuVolumePartitionObject* partition : disk->constpartitionTable()->listPartitions()) {
        partition->retain();
        disk->partitionTable()->removePartition(*partition);
        VuDeviceDiskObject* drive = filePartition(partition);
        if (drive != nullptr && std::find(changed.begin(), changed.end(), drive) == changed.end())
            changed.push_back(drive);
        partition->release();
    }
    disk->release();
}

void VuDeviceDiskProvider::postUpdated(const std::vector<VuDeviceDiskObject*>& drives,
                                       const VuDeviceDiskObject* except)
{
    // Once stopped, the loop runs nothing more: the event would only keep us alive.
    if (!_started)
        return;
    for (VuDeviceDiskObject* drive : drives) {
        if (drive == except)
            continue;
        drive->retain();
        postToLoop(drive, [&] { _deviceDiskObjectUpdateCallback.invoke(drive); });
    }
}

void VuDeviceDiskProvider::diskUpdate(VuDisk* disk)
{
    static const char context[] = "VuDeviceDiskProvider::diskUpdate";
    Logger()->debug("Enter in the function.", context);
    _objectsMutex.lock();
    VuDeviceDiskObject* chosen = driveFor(disk);
    if (chosen == nullptr) {
        // Nothing orders a drive's notification before its media's: the disk waits for it.
        const bool waiting =
            _waitingDisks.contains([disk](const VuDisk* w) { return w->entryPoint() == disk->entryPoint(); });
        if (!waiting && !disk->entryPoint().empty()) {
            FileWaitingPartitions(_waitingPartitions, disk);
            _waitingDisks.wait(disk);
            _objectsMutex.unlock();
            Logger()->info("The disk waits for its device disk.", context);
            return;
        }
    }
    const bool filed = chosen != nullptr && chosen->addDisk(disk);
    if (filed)
        FileWaitingPartitions(_waitingPartitions, chosen);
    _objectsMutex.unlock();
    if (filed) {
        Logger()->info("Push updated device disk to manager.", context);
        pushUpdateObjectToManager(chosen, false);
        return;
    }
    Logger()->info("The disk already exist in the device disk.", context);
    disk->release();
}

void VuDeviceDiskProvider::diskRemove(VuDisk* disk)
{
    static const char context[] = "VuDeviceDiskProvider::diskRemove";
    Logger()->debug("Enter in the function.", context);
    std::vector<VuDeviceDiskObject*> changed;
    _objectsMutex.lock();
    VuDeviceDiskObject* drive = nullptr;
    for (VuDiscoveryObject* object : _objects) {
        auto* candidate = static_cast<VuDeviceDiskObject*>(object);
        VuDisk* listed = candidate->hasDisk(disk);
        if (listed != nullptr) {
            candidate->removeDisk(listed);
            letGo(listed, changed);
            drive = candidate;
            break;
        }
    }
    if (drive == nullptr) {
        VuDisk* waiting =
            _waitingDisks.take([disk](const VuDisk* w) { return w->entryPoint() == disk->entryPoint(); });
        if (waiting != nullptr)
            letGo(waiting, changed);
    }
    _objectsMutex.unlock();
    if (drive != nullptr) {
        Logger()->info("Push updated device disk to manager.", context);
        pushUpdateObjectToManager(drive, false);
    } else {
        Logger()->info("The disk was not in any device disk.", context);
    }
    postUpdated(changed, drive);
    disk->release();
}

void VuDeviceDiskProvider::fileVolume(const VuVolumePartitionObject* volume, bool add)
{
    std::vector<VuDeviceDiskObject*> changed;
    _objectsMutex.lock();
    if (add) {
        VuDeviceDiskObject* drive = filePartition(volume);
        if (drive != nullptr)
            changed.push_back(drive);
    } else {
        // Wherever it was filed: a disk of a drive listed at another port may hold it too.
        for (VuDiscoveryObject* object : _objects) {
            auto* drive = static_cast<VuDeviceDiskObject*>(object);
            if (drive->removeVolume(volume))
                changed.push_back(drive);
        }
        for (VuDisk* disk : _waitingDisks.objects())
            disk->removeVolume(volume);
        _waitingPartitions.drop(NamedAs(volume));
    }
    _objectsMutex.unlock();
    postUpdated(changed, nullptr);
}

void VuDeviceDiskProvider::volumePartitionAppeared(const VuVolumePartitionObject* volume)
{
    fileVolume(volume, true);
}

void VuDeviceDiskProvider::volumePartitionUpdated(const VuVolumePartitionObject* volume)
{
    // Goes the same way as an appearance: updateVolume() is asked to file the partition in both
    // cases.
    fileVolume(volume, true);
}

void VuDeviceDiskProvider::volumePartitionDisappeared(const VuVolumePartitionObject* volume)
{
    fileVolume(volume, false);
}

} // namespace Kovix
