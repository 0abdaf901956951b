// A mounted volume: its mount point and a volume type.
#pragma once

#include <cstdint>
#include <string>

#include "VuDiscoveryObject.h"

namespace Kovix {

class VuVolumeObject : public VuDiscoveryObject
{
public:
    explicit VuVolumeObject(const std::string& serial);
    VuVolumeObject(const VuVolumeObject& other);
    ~VuVolumeObject() override;

    VuVolumeObject& operator=(const VuDiscoveryObject& other) override = 0;
    bool isEqual(const VuDiscoveryObject* other) const override = 0;
    // Merges the mount point and the volume type only.
    bool updateFromObject(const VuDiscoveryObject* other) override = 0;
    VuDiscoveryObject* getCopy() const override = 0;
    const char* typeName() const override;

    const std::string& path() const { return _path; }
    // The volume type; hides the object type of the base.
    uint32_t type() const { return _volumeType; }
    bool mount() { return false; }
    bool unmount() { return false; }

protected:
    std::string _path;
    uint32_t _volumeType;
};

} // namespace Kovix
