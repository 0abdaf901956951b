/*
 * Copies, compares and refreshes a registry device on top of the base discovery object's own
 * handling. Entry path and interface travel with copies and count towards equality; the per-bus
 * record stays with the object that holds it.
 */
#include "VuDeviceObject.h"

namespace Kovix {

VuDeviceObject::VuDeviceObject(const std::string& serial)
    : VuDiscoveryObject(serial), _devInterface(VuDeviceInterfaceNone), _data(nullptr)
{
    _type = 0;
}

// The record starts out null instead of being shared, so a copy never points at a record that the
// drive class frees for the source object.
VuDeviceObject::VuDeviceObject(const VuDeviceObject& other)
    : VuDiscoveryObject(other), _entryPoint(other._entryPoint), _devInterface(other._devInterface),
      _data(nullptr)
{
}

VuDeviceObject::~VuDeviceObject() = default;

VuDeviceObject& VuDeviceObject::operator=(const VuDeviceObject& other)
{
    VuDiscoveryObject::operator=(other);
    _entryPoint = other._entryPoint;
    _devInterface = other._devInterface;
    return *this;
}

void VuDeviceObject::initDeviceData(VuDeviceInterface) {}

bool VuDeviceObject::isEqual(const VuDiscoveryObject* other) const
{
    const VuDeviceObject* device = dynamic_cast<const VuDeviceObject*>(other);
    if (device == nullptr)
        return false;
    return VuDiscoveryObject::isEqual(device) && _entryPoint == device->_entryPoint &&
           _devInterface == device->_devInterface;
}

bool VuDeviceObject::updateFromObject(const VuDiscoveryObject* other)
{
    // An object given itself answers true although nothing changes; otherwise true means that the
    // base part or the entry path changed.
    if (other == this)
        return true;
    const VuDeviceObject* device = dynamic_cast<const VuDeviceObject*>(other);
    if (device == nullptr)
        return false;
    bool changed = VuDiscoveryObject::updateFromObject(device);
    if (_entryPoint != device->_entryPoint) {
        _entryPoint = device->_entryPoint;
        changed = true;
    }
    return changed;
}

const char* VuDeviceObject::typeName() const
{
    return VuObject::TypeNameText;
}

} // namespace Kovix
