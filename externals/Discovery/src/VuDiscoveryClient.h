// Receivers of a discovery manager's signals, narrowed by object class. Their slots run on the
// client's thread-affinity loop (the framework main loop unless the client moves it) and get
// the manager's copy, which a client that keeps it must retain.
#pragma once

#include "VuObject.h"

namespace Kovix {

// Declarations are enough here because the slots take pointers; the casts that need the full
// classes are in the source file.
class VuDiscoveryObject;
class VuDeviceObject;
class VuDeviceDiskObject;
class VuVolumeObject;
class VuVolumePartitionObject;

// A manager's addClient ties the three object slots to its signals, and the derived clients narrow
// them. A class below VuDeviceClient or VuVolumeClient that overrides an object slot itself cuts
// off the narrower slots fed by it, unless it calls the base version.
class VuDiscoveryClient : public VuObject
{
public:
    VuDiscoveryClient();
    ~VuDiscoveryClient() override;

    virtual void objectAppeared(const VuDiscoveryObject* object) = 0;
    // By the time this is sent the object is off the manager's list and its providers have been
    // removed from it.
    virtual void objectDisappeared(const VuDiscoveryObject* object) = 0;
    // Sent for each repeated report of a listed object, even one that changed nothing.
    virtual void objectUpdated(const VuDiscoveryObject* object) = 0;
    const char* typeName() const override;
};

class VuDeviceClient : public VuDiscoveryClient
{
public:
    virtual void deviceAppeared(const VuDeviceObject* device) = 0;
    virtual void deviceDisappeared(const VuDeviceObject* device) = 0;
    virtual void deviceUpdated(const VuDeviceObject* device) = 0;

    void objectAppeared(const VuDiscoveryObject* object) override;
    void objectDisappeared(const VuDiscoveryObject* object) override;
    void objectUpdated(const VuDiscoveryObject* object) override;
    // VuDeviceDiskClient has no override and inherits this null, so code that uses the name has to
    // allow for it unless the concrete client supplies one.
    const char* typeName() const override { return nullptr; }
};

class VuDeviceDiskClient : public VuDeviceClient
{
public:
    virtual void deviceDiskAppeared(const VuDeviceDiskObject* device) = 0;
    virtual void deviceDiskDisappeared(const VuDeviceDiskObject* device) = 0;
    virtual void deviceDiskUpdated(const VuDeviceDiskObject* device) = 0;

    void deviceAppeared(const VuDeviceObject* device) override;
    void deviceDisappeared(const VuDeviceObject* device) override;
    void deviceUpdated(const VuDeviceObject* device) override;
};

class VuVolumeClient : public VuDiscoveryClient
{
public:
    virtual void volumeAppeared(const VuVolumeObject* volume) = 0;
    virtual void volumeDisappeared(const VuVolumeObject* volume) = 0;
    virtual void volumeUpdated(const VuVolumeObject* volume) = 0;

    void objectAppeared(const VuDiscoveryObject* object) override;
    void objectDisappeared(const VuDiscoveryObject* object) override;
    void objectUpdated(const VuDiscoveryObject* object) override;
    const char* typeName() const override { return nullptr; }
};

class VuVolumePartitionClient : public VuVolumeClient
{
public:
    virtual void volumePartitionAppeared(const VuVolumePartitionObject* volume) = 0;
    virtual void volumePartitionDisappeared(const VuVolumePartitionObject* volume) = 0;
    virtual void volumePartitionUpdated(const VuVolumePartitionObject* volume) = 0;

    // These overrides take up the wider volume slots, which leaves a concrete partition client
    // just the three partition slots to implement.
    void volumeAppeared(const VuVolumeObject* volume) override;
    void volumeDisappeared(const VuVolumeObject* volume) override;
    void volumeUpdated(const VuVolumeObject* volume) override;
    const char* typeName() const override { return nullptr; }
};

} // namespace Kovix
