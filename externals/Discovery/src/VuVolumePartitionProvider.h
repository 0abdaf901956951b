// Reports mounted partitions: watches media entries, reads the mount table and pushes one
// partition object per partition to the volume manager.
//
// The notification callback runs on the system-events thread (on the registering thread for
// the media already present); outside that first drain it waits 3 s for a new file system to
// be mounted, and 3 s more before a retry pass for partitions that showed no sizes.
#pragma once

#include <IOKit/IOKitLib.h>

#include "VuAsyncCallback.h"
#include "VuDiscoveryProvider.h"
#include "VuObject.h"
#include <KovixPlatform/Mount.h>

namespace Kovix {

class VuVolumePartitionObject;

class VuVolumePartitionProvider : public VuDiscoveryProvider, public VuObject
{
public:
    VuVolumePartitionProvider();
    ~VuVolumePartitionProvider() override;

    void systemEventsCallback(io_iterator_t iterator, const char* notificationType, const char* className,
                              bool firstCall) override;
    void doRegisterSystemEvents() override;
    void doUnregisterSystemEvents() override;

    // Handlers on the provider's loop; each takes over the reference of its argument.
    void volumePartitionObjectUpdate(VuVolumePartitionObject* report);
    void volumePartitionObjectRemove(VuVolumePartitionObject* report);

    // Posts the partition to the removal handler of `provider` when that is a volume provider
    // still alive and started: partitions may outlive the providers they list.
    static void SendRemove(VuDiscoveryProvider* provider, VuVolumePartitionObject* partition);

private:
    VuAsyncCallback1<VuVolumePartitionObject*> _volumePartitionObjectUpdateCallback;
    VuAsyncCallback1<VuVolumePartitionObject*> _volumePartitionObjectRemoveCallback;
};

// A new partition with one reference, or null for whole media and media without a BSD name.
VuVolumePartitionObject* fillVolumePartition(io_service_t service, const struct statfs* table, int count);

} // namespace Kovix
