// A device found in the device registry: its entry path, bus interface and per-bus identity
// record.
#pragma once

#include <cstdint>
#include <string>

#include "VuDiscoveryObject.h"

namespace Kovix {

enum VuDeviceInterface : uint32_t
{
    VuDeviceInterfaceNone = 0,
    VuDeviceInterfaceUSB = 1,
    VuDeviceInterfaceFireWire = 2,
    VuDeviceInterfacePCI = 3,
    VuDeviceInterfaceThunderbolt = 4
};

class VuDeviceObject : public VuDiscoveryObject
{
public:
    explicit VuDeviceObject(const std::string& serial);
    // Copies serial, type, entry path and interface; no providers and no record.
    VuDeviceObject(const VuDeviceObject& other);
    ~VuDeviceObject() override;

    using VuDiscoveryObject::operator=;
    virtual VuDeviceObject& operator=(const VuDeviceObject& other);
    virtual void initDeviceData(VuDeviceInterface devInterface);
    // Serial, type, entry path and interface.
    bool isEqual(const VuDiscoveryObject* other) const override;
    bool updateFromObject(const VuDiscoveryObject* other) override;
    const char* typeName() const override;

    const std::string& entryPoint() const { return _entryPoint; }
    void setEntryPoint(const std::string& entryPoint) { _entryPoint = entryPoint; }
    VuDeviceInterface devInterface() const { return _devInterface; }
    // The record of devInterface(); callers cast it by the interface.
    void* data() const { return _data; }

protected:
    std::string _entryPoint;
    VuDeviceInterface _devInterface;
    // Owned and freed by the drive class, which knows its type.
    void* _data;
};

} // namespace Kovix
