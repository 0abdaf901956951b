#include "VuVolumePartitionProvider.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "IOKitUtilitiesMac.h"
#include "VuApplication.h"
#include "VuDeviceDiskProvider.h"
#include "VuLogger.h"
#include "VuThread.h"
#include "VuVolumePartitionObject.h"

namespace Kovix {

// The callback compares these by address, not by text, so registration has to pass these very
// arrays.
static const char FirstMatch[] = "IOServiceFirstMatch";
static const char Terminate[] = "IOServiceTerminate";
static const char MediaClass[] = "IOMedia";

// Time a newly attached file system gets to be mounted.
static const unsigned MountWaitSeconds = 3;

static VuLogger* Logger()
{
    return VuApplication::GetInstance()->logger();
}

// Volume providers alive; guards the removal posts of partitions against dead providers.
static std::mutex& LiveProvidersLock()
{
    static std::mutex lock;
    return lock;
}

static std::set<const VuDiscoveryProvider*>& LiveProviders()
{
    static std::set<const VuDiscoveryProvider*> providers;
    return providers;
}

VuVolumePartitionProvider::VuVolumePartitionProvider()
    : VuDiscoveryProvider("VuVolumePartitionProvider"),
      _volumePartitionObjectUpdateCallback(this, &VuVolumePartitionProvider::volumePartitionObjectUpdate,
                                           false),
      _volumePartitionObjectRemoveCallback(this, &VuVolumePartitionProvider::volumePartitionObjectRemove,
                                           false)
{
    setThreadAffinity(this);
    // Entered last, when both callbacks exist, since SendRemove may use the provider from here on.
    std::lock_guard<std::mutex> lock(LiveProvidersLock());
    LiveProviders().insert(this);
}

VuVolumePartitionProvider::~VuVolumePartitionProvider()
{
    // First of all, so that no notification runs into a provider being taken apart: a
    // callback in progress (which may be in its mount waits) posts nothing more, and ending
    // the registrations waits for it.
    refusePosts();
    unregisterSystemEvents();
    // SendRemove holds this lock until its post is made, so the destructor waits here for one in
    // progress.
    std::lock_guard<std::mutex> lock(LiveProvidersLock());
    LiveProviders().erase(this);
}

void VuVolumePartitionProvider::SendRemove(VuDiscoveryProvider* provider, VuVolumePartitionObject* partition)
{
    std::lock_guard<std::mutex> lock(LiveProvidersLock());
    // The pointer is only compared, not followed, so one to a destroyed provider does no harm. A
    // match also makes the cast below valid, because only this class's constructor fills the set.
    if (LiveProviders().count(provider) == 0)
        return;
    auto* volumeProvider = static_cast<VuVolumePartitionProvider*>(provider);
    // A stopped loop would keep the event, and with it the provider, forever.
    if (!volumeProvider->_started)
        return;
    // The handler takes over a reference of its argument, as with the notification's posts.
    partition->retain();
    // The lambda refers to locals, so it has to run before postToLoop returns.
    volumeProvider->postToLoop(
        partition, [&] { volumeProvider->_volumePartitionObjectRemoveCallback.invoke(partition); });
}

void VuVolumePartitionProvider::doRegisterSystemEvents()
{
    // Comes before the registrations, because the first drain of media already present posts its
    // partitions during them.
    acceptPosts();
    registerIOEvents(MediaClass, FirstMatch);
    registerIOEvents(MediaClass, Terminate);
}

void VuVolumePartitionProvider::doUnregisterSystemEvents() {}

// The service's BSD name; empty when it has none that can be read.
static std::string TakeBSDName(io_service_t service)
{
    CFStringRef name = MacUtilities::GetBSDName(service, false);
    if (name == nullptr)
        return std::string();
    const std::string text = MacUtilities::GetStringFromCFString(name);
    CFRelease(name);
    return text;
}

static bool IsPartitionBack(const std::string& bsdName)
{
    io_iterator_t media = 0;
    if (bsdName.empty() || IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching(MediaClass),
                                                        &media) != KERN_SUCCESS)
        return false;
    bool back = false;
    io_service_t service;
    while ((service = IOIteratorNext(media)) != 0) {
        back = back || (MacUtilities::GetServiceIntProperty(service, "Whole", false) == 0 &&
                        TakeBSDName(service) == bsdName);
        IOObjectRelease(service);
    }
    IOObjectRelease(media);
    return back;
}

VuVolumePartitionObject* fillVolumePartition(io_service_t service, const struct statfs* table, int count)
{
    if (MacUtilities::GetServiceIntProperty(service, "Whole", false) != 0)
        return nullptr;
    // An unreadable name would match every disk and every mount entry.
    const std::string bsdName = TakeBSDName(service);
    if (bsdName.empty())
        return nullptr;
    auto* partition = new VuVolumePartitionObject(bsdName);
    partition->setBSDName(bsdName);
    const std::string device = "/dev/" + bsdName;
    for (int i = 0; i < count; ++i) {
        if (device == table[i].f_mntfromname) {
            const uint64_t blocks = table[i].f_blocks;
            const uint64_t blockSize = table[i].f_bsize;
            partition->setSizes(blocks * blockSize, (blocks - table[i].f_bfree) * blockSize);
            partition->setPath(table[i].f_mntonname);
            break;
        }
    }
    return partition;
}

// One reading of the mount table; count 0 when it cannot be read.
struct MountTable
{
    std::unique_ptr<struct statfs[]> entries;
    int count = 0;
};

static MountTable ReadMountTable()
{
    MountTable table;
    // A null buffer asks only for the number of mounted file systems.
    int count = getfsstat(nullptr, 0, MNT_NOWAIT);
    if (count <= 0)
        return table;
    table.entries.reset(new (std::nothrow) struct statfs[count]);
    if (!table.entries)
        return table;
    int read = getfsstat(table.entries.get(), static_cast<int>(count * sizeof(struct statfs)), MNT_NOWAIT);
    // The table can change between the two calls. With room for 5, a failed read of -1 gives 0 and
    // a shrunken table of 4 gives 4; the count never exceeds the entries allocated.
    table.count = std::max(0, std::min(count, read));
    return table;
}

void VuVolumePartitionProvider::systemEventsCallback(io_iterator_t iterator, const char* notificationType,
                                                     const char* className, bool firstCall)
{
    if (className != MediaClass)
        return;
    const bool arrival = notificationType == FirstMatch;
    auto post = [this, arrival](VuVolumePartitionObject* partition) {
        printf("  ENUMERATED\n\n");
        printf(arrival ? "NEW %s\n" : "REMOVED %s\n", MediaClass);
        postToLoop(partition, [&] {
            if (arrival)
                _volumePartitionObjectUpdateCallback.invoke(partition);
            else
                _volumePartitionObjectRemoveCallback.invoke(partition);
        });
    };

    if (!firstCall)
        VuThread::SSleep(MountWaitSeconds);
    MountTable table = ReadMountTable();
    if (table.count == 0) {
        // The iterator is emptied all the same: the notification is armed again only then.
        Logger()->debug("The mount table cannot be read.", "VuVolumePartitionProvider::systemEventsCallback");
        io_service_t service;
        while ((service = IOIteratorNext(iterator)) != 0)
            IOObjectRelease(service);
        return;
    }

    // A removal of a partition whose BSD name a media holds again goes no further: partitions
    // are known by that name, so it would take away the one that is there now, wherever it is.
    auto current = [arrival](io_service_t service) {
        if (arrival)
            return IORegistryEntryInPlane(service, kIOServicePlane) != 0;
        return !IsPartitionBack(TakeBSDName(service));
    };
    VuNotifiedServices services(arrival);
    std::vector<io_service_t> retries;
    io_service_t service;
    while ((service = IOIteratorNext(iterator)) != 0) {
        if (!services.current(service) || !current(service))
            continue;
        VuVolumePartitionObject* partition = fillVolumePartition(service, table.entries.get(), table.count);
        if (partition != nullptr && partition->totalSize() == 0 && partition->usedSize() == 0) {
            printf("Will retry capa\n");
            partition->release();
            retries.push_back(service);
            continue;
        }
        if (partition != nullptr)
            post(partition);
    }
    if (retries.empty())
        return;

    if (!firstCall)
        VuThread::SSleep(MountWaitSeconds);
    table = ReadMountTable();
    for (io_service_t retry : retries) {
        // The registry may have moved on during the wait.
        if (!current(retry))
            continue;
        VuVolumePartitionObject* partition = fillVolumePartition(retry, table.entries.get(), table.count);
        if (partition != nullptr) {
            if (partition->totalSize() == 0 && partition->usedSize() == 0)
                printf("  Capa Error\n");
            post(partition);
        }
    }
}

void VuVolumePartitionProvider::volumePartitionObjectUpdate(VuVolumePartitionObject* report)
{
    static const char context[] = "VuVolumePartitionProvider::volumePartitionObjectUpdate";
    Logger()->debug("Enter in the function.", context);
    // Set before the merge, which carries the provider over to an object already listed.
    report->addProvider(this);
    _objectsMutex.lock();
    for (VuDiscoveryObject* listed : _objects) {
        if (listed->isEqual(report)) {
            listed->updateFromObject(report);
            // The listed object has taken over the data, so the reference that came with the
            // report ends here.
            report->release();
            // Released before the push, so that the manager is not called under the list's lock.
            _objectsMutex.unlock();
            Logger()->debug("Push updated Volume to manager.", context);
            pushUpdateObjectToManager(listed, true);
            return;
        }
    }
    // The list takes over the report's reference, hence no retain.
    _objects.push_back(report);
    _objectsMutex.unlock();
    Logger()->debug("Push new Volume to manager.", context);
    pushNewObjectToManager(report);
}

void VuVolumePartitionProvider::volumePartitionObjectRemove(VuVolumePartitionObject* report)
{
    static const char context[] = "VuVolumePartitionProvider::volumePartitionObjectRemove";
    Logger()->debug("Enter in the function.", context);
    VuDiscoveryObject* listed = takeListed([report](const VuDiscoveryObject* object) {
        return static_cast<const VuVolumePartitionObject*>(object)->isSameDevice(report);
    });
    // The report serves only as a search key and is released whether or not a match was found. If
    // it is the listed object itself, the list's former reference still keeps it alive.
    report->release();
    if (listed == nullptr)
        return;
    Logger()->debug("Push removed object to manager.", context);
    pushRemoveObjectToManager(listed);
    // Ends the reference the list held, after the push has used the object.
    listed->release();
}

} // namespace Kovix
