// Turns device notifications into drives and whole disks, ties disks to their drive, files
// mounted partitions under their disks and reports drives to the disk manager.
//
// Threads: the notification callback runs on the system-events thread (on the registering
// thread for the devices already present) and posts what it builds to the provider's loop,
// "VuDeviceDiskProvider", where the handlers and the partition slots run one at a time.
#pragma once

#include <IOKit/IOKitLib.h>

#include "VuAsyncCallback.h"
#include "VuDiscoveryClient.h"
#include "VuDiscoveryProvider.h"

namespace Kovix {

class VuDeviceDiskObject;
class VuDisk;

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

    VuAsyncCallback1<VuDeviceDiskObject*> _deviceDiskObjectUpdateCallback;
    VuAsyncCallback1<VuDeviceDiskObject*> _deviceDiskObjectRemoveCallback;
    VuAsyncCallback1<VuDisk*> _diskUpdateCallback;
    VuAsyncCallback1<VuDisk*> _diskRemoveCallback;
};

// Fill functions: each answers a new object with one reference, or null.
VuDeviceDiskObject* fillMacDeviceUSBObject(io_service_t service);
VuDeviceDiskObject* fillMacDeviceFWObject(io_service_t service);
// Waits up to 10 s per upstream port for its PCI path.
VuDeviceDiskObject* fillMacDeviceTDBObject(io_service_t service);
VuDeviceDiskObject* fillMacDeviceToRemovedTDBObject(io_service_t service);
VuDisk* fillMacDiskObject(io_service_t service);

// True for a first-match report of a service no longer in the registry.
bool IsStaleArrival(bool arrival, io_service_t service);

} // namespace Kovix
