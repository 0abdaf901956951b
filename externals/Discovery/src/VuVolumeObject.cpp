/*
 * Adds a mount point and a volume type to the discovery object, with shared bodies for assignment
 * and update that concrete classes must override but can still call.
 */
#include "VuVolumeObject.h"

namespace Kovix {

VuVolumeObject::VuVolumeObject(const std::string& serial) : VuDiscoveryObject(serial), _volumeType(0) {}

VuVolumeObject::VuVolumeObject(const VuVolumeObject& other)
    : VuDiscoveryObject(other), _path(other._path), _volumeType(other._volumeType)
{
}

VuVolumeObject::~VuVolumeObject() = default;

VuVolumeObject& VuVolumeObject::operator=(const VuDiscoveryObject& other)
{
    VuDiscoveryObject::operator=(other);
    return *this;
}

bool VuVolumeObject::updateFromObject(const VuDiscoveryObject* other)
{
    // Reports a change although nothing differs.
    if (other == this)
        return true;
    // A null pointer or an object that is no volume casts to null and is refused; the serial and
    // providers are not merged here.
    const VuVolumeObject* volume = dynamic_cast<const VuVolumeObject*>(other);
    if (volume == nullptr)
        return false;
    bool changed = false;
    if (_path != volume->_path) {
        _path = volume->_path;
        changed = true;
    }
    if (_volumeType != volume->_volumeType) {
        _volumeType = volume->_volumeType;
        changed = true;
    }
    return changed;
}

const char* VuVolumeObject::typeName() const
{
    return nullptr;
}

} // namespace Kovix
