// One mounted partition: a media entry that is not whole and is listed in the mount table.
// Its serial is its BSD name, upper-cased.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VuVolumeObject.h"

namespace Kovix {

class VuDisk;

typedef uint32_t VuPartitionStyle;
typedef uint32_t VuPartitionFileSystem;

class VuVolumePartitionObject : public VuVolumeObject
{
public:
    explicit VuVolumePartitionObject(const std::string& serial);
    // The disk list is not copied; the providers come through the merge.
    VuVolumePartitionObject(const VuVolumePartitionObject& other);
    ~VuVolumePartitionObject() override;

    // Merges the other (see updateFromObject).
    VuVolumePartitionObject& operator=(const VuDiscoveryObject& other) override;
    // Same BSD name.
    bool isEqual(const VuDiscoveryObject* other) const override;
    // Names, sizes and BSD name; the mount point, serial and volume type are kept.
    bool updateFromObject(const VuDiscoveryObject* other) override;
    VuDiscoveryObject* getCopy() const override;

    bool isSameDevice(const VuDiscoveryObject* other) const;
    // Hands this partition to the removal callback of every listed provider.
    void sendRemoveToProvider();

    const std::string& name() const { return _name; }
    VuPartitionStyle style() const { return _style; }
    uint32_t state() const { return _state; }
    VuPartitionFileSystem fsType() const { return _fsType; }
    uint64_t totalSize() const { return _totalSize; }
    uint64_t usedSize() const { return _usedSize; }
    std::string bsdName() const { return _bsdName; }
    std::vector<VuDisk*> listDisks() const { return _disks; }

    void setName(const std::string& name) { _name = name; }
    void setBSDName(const std::string& bsdName) { _bsdName = bsdName; }
    void setPath(const std::string& path) { _path = path; }
    void setSizes(uint64_t totalSize, uint64_t usedSize);
    void addDisk(VuDisk* disk) { _disks.push_back(disk); }

    bool isValid() const { return false; }
    bool isBootable() const { return false; }
    void setBootable(bool) {}
    bool format(VuPartitionFileSystem) { return false; }
    static VuVolumePartitionObject* Create(const std::vector<VuDisk*>&, uint64_t, VuPartitionFileSystem,
                                           VuPartitionStyle, const std::string&, bool)
    {
        return nullptr;
    }
    static VuVolumePartitionObject* Erase(VuVolumePartitionObject*) { return nullptr; }

private:
    std::string _name;
    VuPartitionStyle _style;
    uint32_t _state;
    VuPartitionFileSystem _fsType;
    // The disks the partition was filed under; not retained.
    std::vector<VuDisk*> _disks;
    uint64_t _totalSize;
    uint64_t _usedSize;
    std::string _bsdName;
};

} // namespace Kovix
