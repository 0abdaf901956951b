/*
 * Holds the properties of one whole disk and passes a volume on to its partition table once the
 * BSD name shows that it belongs here. Copying a disk runs the same update as a later merge, which
 * shares the partition objects. Removability and unmounting go to the system at each call, by
 * registry path and by BSD name.
 */
#include "VuDisk.h"

#include <IOKit/IOKitLib.h>
#include <KovixPlatform/SystemCommand.h>

#include "IOKitUtilitiesMac.h"
#include "VuVolumePartitionObject.h"

namespace Kovix {

VuDisk::VuDisk()
    : VuObject(), _device(nullptr), _partitionTable(this), _capacity(0), _sectorSize(0), _state(2)
{
}

VuDisk::VuDisk(const VuDisk& other)
    : VuObject(other), _device(nullptr), _partitionTable(this), _capacity(0), _sectorSize(0), _state(2)
{
    // The drive pointer is not part of the update, so a copy has none until setDevice is called.
    updateFromDisk(&other);
}

VuDisk::~VuDisk() = default;

bool VuDisk::updateFromDisk(const VuDisk* other)
{
    _partitionTable.udpdateFromPartitiontable(other->_partitionTable);
    _capacity = other->_capacity;
    _entryPoint = other->_entryPoint;
    _sectorSize = other->_sectorSize;
    _state = other->_state;
    _vendorName = other->_vendorName;
    _modelName = other->_modelName;
    _bsdName = other->_bsdName;
    return true;
}

bool VuDisk::takesVolume(const VuVolumePartitionObject* volume) const
{
    if (_bsdName.empty())
        return false;
    // The disk's name, then nothing or the slice suffix: disk1 takes disk1s2, not disk10s1.
    const std::string name = volume->bsdName();
    if (name.size() < _bsdName.size() || name.compare(0, _bsdName.size(), _bsdName) != 0)
        return false;
    // For disk1 the character at index 5 decides: 's' in disk1s2 is accepted, '0' in disk10s1 is
    // not.
    return name.size() == _bsdName.size() || name[_bsdName.size()] == 's';
}

bool VuDisk::updateVolume(const VuVolumePartitionObject* volume)
{
    if (!takesVolume(volume))
        return false;
    return _partitionTable.addPartition(*volume);
}

bool VuDisk::removeVolume(const VuVolumePartitionObject* volume)
{
    if (!takesVolume(volume))
        return false;
    return _partitionTable.removePartition(*volume);
}

bool VuDisk::isRemovable() const
{
    // The lookup gives a reference that must be released, or 0 when the path no longer resolves,
    // which counts as not removable.
    io_registry_entry_t entry = IORegistryEntryFromPath(kIOMasterPortDefault, _entryPoint.c_str());
    if (entry == 0)
        return false;
    int removable = MacUtilities::GetServiceIntProperty(entry, "Removable", false);
    IOObjectRelease(entry);
    return removable != 0;
}

bool VuDisk::eject() const
{
    if (_bsdName.empty())
        return false;
    return KovixPlatform::RunSystemCommand("/usr/sbin/diskutil", {"unmountDisk", "/dev/" + _bsdName}, true) ==
           0;
}

} // namespace Kovix
