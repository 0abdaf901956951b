// One whole disk of a drive: a registry media entry whose "Whole" property is true.
#pragma once

#include <cstdint>
#include <string>

#include "VuDiskPartitionTable.h"
#include "VuObject.h"

namespace Kovix {

class VuDeviceDiskObject;
class VuVolumePartitionObject;

class VuDisk : public VuObject
{
public:
    VuDisk();
    VuDisk(const VuDisk& other);
    ~VuDisk() override;
    VuDisk& operator=(const VuDisk&) = delete;

    // Takes the other's partitions and every field but the drive pointer; always true.
    bool updateFromDisk(const VuDisk* other);
    // The partition goes to the table when its BSD name is this disk's followed by a slice
    // suffix ("disk2" takes "disk2s1").
    bool updateVolume(const VuVolumePartitionObject* volume);
    bool removeVolume(const VuVolumePartitionObject* volume);
    bool isRemovable() const;
    // Unmounts every partition of the disk; true when the command succeeded.
    bool eject() const;
    bool format(VuDiskPartitionTable*) { return false; }
    bool isBootable() const { return false; }
    void setBootable(bool) {}
    uint32_t position() const { return 0; }

    uint64_t capacity() const { return _capacity; }
    std::string entryPoint() const { return _entryPoint; }
    uint32_t sectorSize() const { return _sectorSize; }
    uint32_t state() const { return _state; }
    std::string vendorName() const { return _vendorName; }
    std::string modelName() const { return _modelName; }
    std::string bsdName() const { return _bsdName; }
    VuDiskPartitionTable* partitionTable() { return &_partitionTable; }
    const VuDiskPartitionTable* constpartitionTable() const { return &_partitionTable; }
    VuDeviceDiskObject* device() const { return _device; }

    void setDevice(VuDeviceDiskObject* device) { _device = device; }
    void setEntryPoint(const std::string& entryPoint) { _entryPoint = entryPoint; }
    void setCapacity(uint64_t capacity) { _capacity = capacity; }
    void setSectorSize(uint32_t sectorSize) { _sectorSize = sectorSize; }
    void setBSDName(const std::string& bsdName) { _bsdName = bsdName; }
    void setVendorName(const std::string& vendorName) { _vendorName = vendorName; }
    void setModelName(const std::string& modelName) { _modelName = modelName; }

private:
    bool takesVolume(const VuVolumePartitionObject* volume) const;

    VuDeviceDiskObject* _device;
    VuDiskPartitionTable _partitionTable;
    uint64_t _capacity;
    std::string _entryPoint;
    uint32_t _sectorSize;
    uint32_t _state;
    std::string _vendorName;
    std::string _modelName;
    std::string _bsdName;
};

} // namespace Kovix
