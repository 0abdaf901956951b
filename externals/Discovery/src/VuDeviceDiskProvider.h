// Turns device notifications into drives and whole disks, ties disks to their drive, files
// mounted partitions under their disks and reports drives to the disk manager.
//
// Threads: the notification callback runs on the system-events thread (on the registering
// thread for the devices already present) and posts what it builds to the provider's loop,
// "VuDeviceDiskProvider", where the handlers and the partition slots run one at a time.
#pragma once

#include <IOKit/IOKitLib.h>

#include <list>
#include <string>
#include <vector>

#include "VuAsyncCallback.h"
#include "VuDiscoveryClient.h"
#include "VuDiscoveryProvider.h"

namespace Kovix {

class VuDeviceDiskObject;
class VuDisk;

// Objects told before what they belong to is listed, one reference each, until they are filed
// or go. Nothing orders the notifications of a drive, of its media and of its partitions.
template <typename Object> class VuWaitingObjects
{
public:
    VuWaitingObjects() = default;
    ~VuWaitingObjects() { clear(); }
    VuWaitingObjects(const VuWaitingObjects&) = delete;
    VuWaitingObjects& operator=(const VuWaitingObjects&) = delete;

    // Takes over the caller's reference.
    void wait(Object* object) { _objects.push_back(object); }
    template <typename Match> bool contains(Match matches) const
    {
        for (Object* object : _objects)
            if (matches(object))
                return true;
        return false;
    }
    // The first object that matches leaves; its reference passes to the caller. Null when none.
    template <typename Match> Object* take(Match matches)
    {
        for (auto it = _objects.begin(); it != _objects.end(); ++it) {
            if (matches(*it)) {
                Object* object = *it;
                _objects.erase(it);
                return object;
            }
        }
        return nullptr;
    }
    // The first object that matches leaves and is released.
    template <typename Match> bool drop(Match matches)
    {
        Object* object = take(matches);
        if (object != nullptr)
            object->release();
        return object != nullptr;
    }
    // Offers every object to `file`; one it takes (true) leaves, its reference passing to `file`.
    // Whether any was taken.
    template <typename File> bool fileWith(File file)
    {
        bool filed = false;
        for (auto it = _objects.begin(); it != _objects.end();) {
            if (file(*it)) {
                it = _objects.erase(it);
                filed = true;
            } else {
                ++it;
            }
        }
        return filed;
    }
    const std::list<Object*>& objects() const { return _objects; }
    void clear()
    {
        for (Object* object : _objects)
            object->release();
        _objects.clear();
    }

private:
    std::list<Object*> _objects;
};

class VuDeviceDiskProvider : public VuDiscoveryProvider, public VuVolumePartitionClient
{
public:
    VuDeviceDiskProvider();
    ~VuDeviceDiskProvider() override;

    void systemEventsCallback(io_iterator_t iterator, const char* notificationType, const char* className,
                              bool firstCall) override;
    void doRegisterSystemEvents() override;
    void doUnregisterSystemEvents() override;

    // Handlers on the provider's loop; each takes over the reference of its argument.
    void deviceDiskObjectUpdate(VuDeviceDiskObject* report);
    void deviceDiskObjectRemove(VuDeviceDiskObject* report);
    void diskUpdate(VuDisk* disk);
    void diskRemove(VuDisk* disk);

    // The volume manager's copies, on the provider's loop.
    void volumePartitionAppeared(const VuVolumePartitionObject* volume) override;
    void volumePartitionDisappeared(const VuVolumePartitionObject* volume) override;
    void volumePartitionUpdated(const VuVolumePartitionObject* volume) override;
    const char* typeName() const override;

private:
    void fileVolume(const VuVolumePartitionObject* volume, bool add);
    // Files the partition under the first listed drive whose disk takes it, else under a
    // waiting disk, else keeps it waiting (a copy); the listed drive that took it, or null.
    // Under the list lock.
    VuDeviceDiskObject* filePartition(const VuVolumePartitionObject* partition);
    // Files the disks that wait for a drive that has just been listed; whether it took any.
    // Under the list lock.
    bool fileWaitingDisks(VuDeviceDiskObject* drive, std::vector<VuDeviceDiskObject*>& changed);
    // Lets go of a disk this provider no longer lists: the partitions filed under it are filed
    // again (they go with their own media's removal, not with their disk's), then the disk is
    // released. Adds the listed drives that took some to `changed`. Under the list lock.
    void letGo(VuDisk* disk, std::vector<VuDeviceDiskObject*>& changed);
    // Hands each drive to the update handler, which pushes it (as the partition slots do).
    void postUpdated(const std::vector<VuDeviceDiskObject*>& drives, const VuDeviceDiskObject* except);
    // The listed drive that takes the disk (the longest entry path that begins the disk's);
    // under the list lock.
    VuDeviceDiskObject* driveFor(const VuDisk* disk) const;

    VuAsyncCallback1<VuDeviceDiskObject*> _deviceDiskObjectUpdateCallback;
    VuAsyncCallback1<VuDeviceDiskObject*> _deviceDiskObjectRemoveCallback;
    VuAsyncCallback1<VuDisk*> _diskUpdateCallback;
    VuAsyncCallback1<VuDisk*> _diskRemoveCallback;
    // Disks reported before their drive was listed, kept until their drive comes or their media
    // goes; partitions reported before their disk, kept until their disk comes or they go.
    // Guarded by the list lock and changed on the provider's loop.
    VuWaitingObjects<VuDisk> _waitingDisks;
    VuWaitingObjects<VuVolumePartitionObject> _waitingPartitions;
};

// Fill functions: each answers a new object with one reference, or null.
VuDeviceDiskObject* fillMacDeviceUSBObject(io_service_t service);
VuDeviceDiskObject* fillMacDeviceFWObject(io_service_t service);
// Waits up to 10 s per upstream port for its PCI path.
VuDeviceDiskObject* fillMacDeviceTDBObject(io_service_t service);
VuDeviceDiskObject* fillMacDeviceToRemovedTDBObject(io_service_t service);
VuDisk* fillMacDiskObject(io_service_t service);

// What one drain of a notification's iterator hands on. Arrival and removal of one class come
// through two notifications, each drained on its own, and a drain also takes the changes made
// while it runs: a removal can be drained after its device is back, an arrival after its device
// has gone again, and one service can come twice. Only reports that agree with the registry as
// it is now go on, so the last report of a device tells where it stands.
class VuNotifiedServices
{
public:
    explicit VuNotifiedServices(bool arrival) : _arrival(arrival) {}
    // Releases the services it has seen.
    ~VuNotifiedServices();
    VuNotifiedServices(const VuNotifiedServices&) = delete;
    VuNotifiedServices& operator=(const VuNotifiedServices&) = delete;

    // False for a service already seen in this drain, for an arrival of a service that has
    // left the registry and for a removal of one that is back. Takes over the caller's
    // reference on the service in every case.
    bool current(io_service_t service);

private:
    bool _arrival;
    std::vector<io_service_t> _seen;
};

// A removal of a device that is back in the registry as another service of that class with
// the same serial at the same path: its new arrival is reported, or will be. A device back
// elsewhere has moved: its removal stands.
bool IsDeviceBack(const char* className, const std::string& serial, const std::string& path);
// A removal of a media whose entry path names a media in the registry again.
bool IsMediaBack(const std::string& entryPath);

} // namespace Kovix
