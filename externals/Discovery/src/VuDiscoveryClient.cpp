/*
 * Passes a manager's signals down the client classes, with one cast for each level. A disk drive
 * that appears goes through objectAppeared, deviceAppeared and deviceDiskAppeared in turn, and an
 * object that fails a cast on the way is dropped without notice. Removals and updates take the
 * same route through their own slots.
 */
#include "VuDiscoveryClient.h"

#include "VuApplication.h"
#include "VuDeviceDiskObject.h"
#include "VuVolumePartitionObject.h"

namespace Kovix {

VuDiscoveryClient::VuDiscoveryClient()
{
    setThreadAffinity(VuApplication::GetInstance()->mainThread());
}

VuDiscoveryClient::~VuDiscoveryClient() = default;

const char* VuDiscoveryClient::typeName() const
{
    return VuObject::TypeNameText;
}

// Calls `slot` with the object when it is of class Narrow; anything else is ignored.
template <typename Narrow, typename Client, typename Wide>
static void Narrowed(Client* client, void (Client::*slot)(const Narrow*), const Wide* object)
{
    // A null object fails the cast as well, so the narrowed slots never get null from here. The
    // cast needs complete classes, which the object headers included above bring in.
    const Narrow* narrowed = dynamic_cast<const Narrow*>(object);
    if (narrowed != nullptr)
        (client->*slot)(narrowed);
}

void VuDeviceClient::objectAppeared(const VuDiscoveryObject* object)
{
    // Narrow is deduced from the slot's parameter. The slot is virtual, so the call through the
    // member pointer reaches the derived client's override.
    Narrowed(this, &VuDeviceClient::deviceAppeared, object);
}

void VuDeviceClient::objectDisappeared(const VuDiscoveryObject* object)
{
    Narrowed(this, &VuDeviceClient::deviceDisappeared, object);
}

void VuDeviceClient::objectUpdated(const VuDiscoveryObject* object)
{
    Narrowed(this, &VuDeviceClient::deviceUpdated, object);
}

void VuDeviceDiskClient::deviceAppeared(const VuDeviceObject* device)
{
    Narrowed(this, &VuDeviceDiskClient::deviceDiskAppeared, device);
}

void VuDeviceDiskClient::deviceDisappeared(const VuDeviceObject* device)
{
    Narrowed(this, &VuDeviceDiskClient::deviceDiskDisappeared, device);
}

void VuDeviceDiskClient::deviceUpdated(const VuDeviceObject* device)
{
    Narrowed(this, &VuDeviceDiskClient::deviceDiskUpdated, device);
}

void VuVolumeClient::objectAppeared(const VuDiscoveryObject* object)
{
    Narrowed(this, &VuVolumeClient::volumeAppeared, object);
}

void VuVolumeClient::objectDisappeared(const VuDiscoveryObject* object)
{
    Narrowed(this, &VuVolumeClient::volumeDisappeared, object);
}

void VuVolumeClient::objectUpdated(const VuDiscoveryObject* object)
{
    Narrowed(this, &VuVolumeClient::volumeUpdated, object);
}

void VuVolumePartitionClient::volumeAppeared(const VuVolumeObject* volume)
{
    // A volume that is not a partition stops here, so partition clients need no class check of
    // their own.
    Narrowed(this, &VuVolumePartitionClient::volumePartitionAppeared, volume);
}

void VuVolumePartitionClient::volumeDisappeared(const VuVolumeObject* volume)
{
    Narrowed(this, &VuVolumePartitionClient::volumePartitionDisappeared, volume);
}

void VuVolumePartitionClient::volumeUpdated(const VuVolumeObject* volume)
{
    Narrowed(this, &VuVolumePartitionClient::volumePartitionUpdated, volume);
}

} // namespace Kovix
