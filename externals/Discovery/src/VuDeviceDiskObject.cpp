/*
 * Holds one drive: a typed identity record behind an untyped pointer, and a list of whole disks,
 * each with one reference owned by the list. Reports reach it through merges, which copy differing
 * fields, swap the record when the bus differs, and match disks by entry path. Public changing
 * calls take the access lock exclusively and then use the private merge steps, which take no
 * access lock themselves. The disk list has a mutex of its own, held briefly inside that lock, so
 * that listDisks() and hasDisk() can read the list without the access lock.
 */
#include "VuDeviceDiskObject.h"

#include <mutex>

#include "VuDisk.h"
#include "VuVolumePartitionObject.h"

namespace Kovix {

VuDeviceDiskObject::ReadGuard::ReadGuard(const VuDeviceDiskObject* device) : _device(device)
{
    // A guard on a null drive holds nothing, and the destructor makes the same test so that lock
    // and unlock stay paired.
    if (_device != nullptr)
        _device->lockForRead();
}

VuDeviceDiskObject::ReadGuard::~ReadGuard()
{
    if (_device != nullptr)
        _device->unlockForRead();
}

VuDeviceDiskObject::VuDeviceDiskObject(const std::string& serial)
    : VuDeviceObject(serial), _disksMutex(VuMutexModeNormal), _kextMutex(VuMutexModeNormal)
{
    _type = 1;
}

VuDeviceDiskObject::VuDeviceDiskObject(const VuDeviceDiskObject& other)
    : VuDeviceObject(other), _disksMutex(VuMutexModeNormal), _kextMutex(VuMutexModeNormal)
{
    // The disk list is still empty here, so the merge gives this drive its own copy of each of the
    // source's disks; no VuDisk is shared between the two.
    updateFromObject(&other);
}

VuDeviceDiskObject::~VuDeviceDiskObject()
{
    // The record goes first and here, because it can be deleted only through its real type, which
    // deleteDeviceData() picks by the interface.
    deleteDeviceData();
    for (VuDisk* disk : _disks)
        disk->release();
    _disks.clear();
}

VuDeviceDiskObject& VuDeviceDiskObject::operator=(const VuDeviceDiskObject& other)
{
    std::unique_lock<std::shared_mutex> lock(_accessLock);
    // Stays empty on self-assignment: the lock is not recursive, and a shared hold on top of the
    // exclusive one would block the thread on itself.
    std::shared_lock<std::shared_mutex> otherLock;
    if (&other != this)
        otherLock = std::shared_lock<std::shared_mutex>(other._accessLock);
    // The interface names the record this drive holds; the merge below replaces both together.
    VuDeviceInterface recordInterface = _devInterface;
    VuDeviceObject::operator=(other);
    // Put back so that mergeRecord() compares the old bus with the new one. With the source's bus
    // here already, a USB record could be taken for a Thunderbolt one and be read or deleted as
    // the wrong type.
    _devInterface = recordInterface;
    mergeLocked(&other);
    return *this;
}

void VuDeviceDiskObject::deleteDeviceData()
{
    // The cases must mirror those of initDeviceData(): a bus added there and missing here would
    // lose its record. The interface keeps its value, and a second call finds a null pointer and
    // does nothing.
    switch (_devInterface) {
    case VuDeviceInterfaceUSB:
        delete static_cast<VuDeviceDiskDataUSB*>(_data);
        break;
    case VuDeviceInterfaceFireWire:
        delete static_cast<VuDeviceDiskDataFireWire*>(_data);
        break;
    case VuDeviceInterfacePCI:
        delete static_cast<VuDeviceDiskDataPCI*>(_data);
        break;
    case VuDeviceInterfaceThunderbolt:
        delete static_cast<VuDeviceDiskDataThunderbolt*>(_data);
        break;
    default:
        break;
    }
    _data = nullptr;
}

void VuDeviceDiskObject::initDeviceData(VuDeviceInterface devInterface)
{
    // Overwrites the record pointer, so it is called on a drive that has no record yet. An
    // interface without a record type leaves both the pointer and the interface as they were.
    switch (devInterface) {
    case VuDeviceInterfaceUSB:
        _data = new VuDeviceDiskDataUSB();
        break;
    case VuDeviceInterfaceFireWire:
        _data = new VuDeviceDiskDataFireWire();
        break;
    case VuDeviceInterfacePCI:
        _data = new VuDeviceDiskDataPCI();
        break;
    case VuDeviceInterfaceThunderbolt:
        _data = new VuDeviceDiskDataThunderbolt();
        break;
    default:
        return;
    }
    _devInterface = devInterface;
}

bool VuDeviceDiskObject::isEqual(const VuDiscoveryObject* other) const
{
    if (dynamic_cast<const VuDeviceDiskObject*>(other) == nullptr)
        return false;
    return VuDeviceObject::isEqual(other);
}

bool VuDeviceDiskObject::isSameDevice(const VuDiscoveryObject* other) const
{
    const VuDeviceDiskObject* drive = dynamic_cast<const VuDeviceDiskObject*>(other);
    if (drive == nullptr)
        return false;
    return _type == drive->_type && _devInterface == drive->_devInterface && _serial == drive->_serial;
}

template <typename Field> static void MergeField(Field& field, const Field& other, bool& changed)
{
    // The flag is set and never cleared, so one flag can be passed through a whole row of fields
    // and tells at the end whether at least one differed.
    if (field != other) {
        field = other;
        changed = true;
    }
}

static void MergePCI(VuDeviceDiskDataPCI& record, const VuDeviceDiskDataPCI& other, bool& changed)
{
    MergeField(record.deviceID, other.deviceID, changed);
    MergeField(record.subsystemID, other.subsystemID, changed);
    MergeField(record.vendorID, other.vendorID, changed);
    MergeField(record.subsystemVendorID, other.subsystemVendorID, changed);
}

bool VuDeviceDiskObject::mergeRecord(const VuDeviceDiskObject* other)
{
    // The range test relies on USB being the lowest and Thunderbolt the highest of the bus values
    // that have a record. A report without a record leaves this drive's own in place.
    if (other->_data == nullptr || other->_devInterface < VuDeviceInterfaceUSB ||
        other->_devInterface > VuDeviceInterfaceThunderbolt)
        return false;
    bool changed = false;
    // A record of another bus is never read as this one's: the drive takes the report's bus.
    if (_data != nullptr && _devInterface != other->_devInterface) {
        deleteDeviceData();
        changed = true;
    }
    // Reached by a drive without a record and by one that has just dropped the record of another
    // bus. The new record starts with zeros and empty texts, so the fields below count as changed
    // where the report has something else to say.
    if (_data == nullptr)
        initDeviceData(other->_devInterface);
    switch (other->_devInterface) {
    case VuDeviceInterfaceUSB: {
        auto& record = *static_cast<VuDeviceDiskDataUSB*>(_data);
        const auto& source = *static_cast<const VuDeviceDiskDataUSB*>(other->_data);
        MergeField(record.vendorID, source.vendorID, changed);
        MergeField(record.productID, source.productID, changed);
        MergeField(record.productName, source.productName, changed);
        MergeField(record.usbVersion, source.usbVersion, changed);
        break;
    }
    case VuDeviceInterfaceFireWire: {
        auto& record = *static_cast<VuDeviceDiskDataFireWire*>(_data);
        const auto& source = *static_cast<const VuDeviceDiskDataFireWire*>(other->_data);
        MergeField(record.vendorID, source.vendorID, changed);
        MergeField(record.productID, source.productID, changed);
        MergeField(record.productName, source.productName, changed);
        MergeField(record.vendorName, source.vendorName, changed);
        break;
    }
    case VuDeviceInterfacePCI:
        MergePCI(*static_cast<VuDeviceDiskDataPCI*>(_data),
                 *static_cast<const VuDeviceDiskDataPCI*>(other->_data), changed);
        break;
    case VuDeviceInterfaceThunderbolt: {
        auto& record = *static_cast<VuDeviceDiskDataThunderbolt*>(_data);
        const auto& source = *static_cast<const VuDeviceDiskDataThunderbolt*>(other->_data);
        MergeField(record.vendorID, source.vendorID, changed);
        MergeField(record.productID, source.productID, changed);
        MergeField(record.productName, source.productName, changed);
        MergeField(record.vendorName, source.vendorName, changed);
        MergePCI(record.pciData, source.pciData, changed);
        MergeField(record.switchPath, source.switchPath, changed);
        break;
    }
    default:
        break;
    }
    return changed;
}

bool VuDeviceDiskObject::mergeDisks(const VuDeviceDiskObject* other)
{
    // The source's list is copied and its mutex let go before this drive's own is taken. The two
    // are never held together, and a merge of a drive with itself does not lock one mutex twice.
    // The callers' hold on the source's access lock keeps the copied pointers valid.
    other->_disksMutex.lock();
    std::vector<VuDisk*> reported = other->_disks;
    other->_disksMutex.unlock();

    bool changed = false;
    _disksMutex.lock();
    for (VuDisk* source : reported) {
        bool listed = false;
        for (VuDisk* disk : _disks) {
            if (disk->entryPoint() == source->entryPoint()) {
                if (disk != source)
                    disk->updateFromDisk(source);
                listed = true;
            }
        }
        if (!listed) {
            // A copy of its own, whose first reference belongs to this list and is given back when
            // the disk leaves or the drive is destroyed.
            _disks.push_back(new VuDisk(*source));
            changed = true;
        }
    }
    // Runs from the back, so that an erase does not move entries still to be visited. With A, B, C
    // listed and B, D reported, the loop above makes A, B, C, D; this one keeps D, drops C, keeps
    // B, drops A, and leaves B, D. An empty list does not enter the loop.
    for (size_t i = _disks.size(); i-- > 0;) {
        bool reportedToo = false;
        for (VuDisk* source : reported) {
            if (source->entryPoint() == _disks[i]->entryPoint()) {
                reportedToo = true;
                break;
            }
        }
        if (!reportedToo) {
            _disks[i]->release();
            _disks.erase(_disks.begin() + static_cast<std::ptrdiff_t>(i));
            changed = true;
        }
    }
    _disksMutex.unlock();
    return changed;
}

bool VuDeviceDiskObject::mergeLocked(const VuDeviceDiskObject* other)
{
    // The caller holds this drive's access lock exclusively and, unless both are one object, the
    // source's shared. The three steps stand apart so that a change found by one does not skip the
    // next.
    bool changed = VuDeviceObject::updateFromObject(other);
    if (mergeRecord(other))
        changed = true;
    if (mergeDisks(other))
        changed = true;
    return changed;
}

bool VuDeviceDiskObject::updateFromObject(const VuDiscoveryObject* other)
{
    const VuDeviceDiskObject* drive = dynamic_cast<const VuDeviceDiskObject*>(other);
    // Covers null as well as an object of another kind, since the cast gives null for both.
    if (drive == nullptr)
        return false;
    std::unique_lock<std::shared_mutex> lock(_accessLock);
    std::shared_lock<std::shared_mutex> sourceLock;
    if (drive != this)
        sourceLock = std::shared_lock<std::shared_mutex>(drive->_accessLock);
    return mergeLocked(drive);
}

bool VuDeviceDiskObject::updateIdentityFromObject(const VuDeviceDiskObject* report)
{
    // A drive merged with itself is turned away before locking, since the two locks below would be
    // one and the same.
    if (report == nullptr || report == this)
        return false;
    std::unique_lock<std::shared_mutex> lock(_accessLock);
    std::shared_lock<std::shared_mutex> sourceLock(report->_accessLock);
    bool changed = VuDeviceObject::updateFromObject(report);
    if (mergeRecord(report))
        changed = true;
    return changed;
}

VuDiscoveryObject* VuDeviceDiskObject::getCopy() const
{
    return new VuDeviceDiskObject(*this);
}

std::vector<VuDisk*> VuDeviceDiskObject::listDisks() const
{
    _disksMutex.lock();
    std::vector<VuDisk*> disks = _disks;
    _disksMutex.unlock();
    return disks;
}

size_t VuDeviceDiskObject::containsDiskSize(const VuDisk* disk) const
{
    if (disk == nullptr || _entryPoint.empty())
        return 0;
    const std::string diskPath = disk->entryPoint();
    if (_entryPoint.size() > diskPath.size() || diskPath.compare(0, _entryPoint.size(), _entryPoint) != 0)
        return 0;
    // The drive's path ends at a step of the disk's path: the drive at ".../Device@1" does not
    // hold the disk of ".../Device@10", which may be listed later.
    if (diskPath.size() > _entryPoint.size() && diskPath[_entryPoint.size()] != '/' &&
        _entryPoint.back() != '/')
        return 0;
    // The length serves as a rank when several drives match. A drive at "/a/b" gives 4 for a disk
    // at "/a/b/c" and for one at "/a/b" itself, but 0 for "/a/bc", where the character after the
    // match is not a slash.
    return _entryPoint.size();
}

bool VuDeviceDiskObject::containsDisk(const VuDisk*) const
{
    return false;
}

VuDisk* VuDeviceDiskObject::hasDisk(const VuDisk* disk) const
{
    VuDisk* found = nullptr;
    // Compared by path and not by pointer, so a disk built from a new notification finds its
    // listed counterpart. The result carries no extra reference.
    const std::string path = disk->entryPoint();
    _disksMutex.lock();
    for (VuDisk* listed : _disks) {
        if (listed->entryPoint() == path) {
            found = listed;
            break;
        }
    }
    _disksMutex.unlock();
    return found;
}

bool VuDeviceDiskObject::addDisk(VuDisk* disk)
{
    std::unique_lock<std::shared_mutex> lock(_accessLock);
    const std::string path = disk->entryPoint();
    _disksMutex.lock();
    for (VuDisk* listed : _disks) {
        if (listed->entryPoint() == path) {
            _disksMutex.unlock();
            // The reference stays with the caller here, who has to release the disk or keep it
            // elsewhere.
            return false;
        }
    }
    _disks.push_back(disk);
    _disksMutex.unlock();
    return true;
}

bool VuDeviceDiskObject::removeDisk(VuDisk* disk)
{
    // Waits until the readers have let go of the drive, so once this returns the caller may
    // release the disk without pulling it from under a ReadGuard.
    std::unique_lock<std::shared_mutex> lock(_accessLock);
    const std::string path = disk->entryPoint();
    bool removed = false;
    _disksMutex.lock();
    for (auto it = _disks.begin(); it != _disks.end(); ++it) {
        if ((*it)->entryPoint() == path) {
            _disks.erase(it);
            removed = true;
            break;
        }
    }
    _disksMutex.unlock();
    return removed;
}

bool VuDeviceDiskObject::updateVolume(const VuVolumePartitionObject* volume)
{
    std::unique_lock<std::shared_mutex> lock(_accessLock);
    // Walked without the list's mutex: adding, removing and merging disks need the access lock
    // exclusively, and it is held here.
    for (VuDisk* disk : _disks) {
        if (disk->updateVolume(volume))
            return true;
    }
    return false;
}

bool VuDeviceDiskObject::removeVolume(const VuVolumePartitionObject* volume)
{
    std::unique_lock<std::shared_mutex> lock(_accessLock);
    for (VuDisk* disk : _disks) {
        if (disk->removeVolume(volume))
            return true;
    }
    return false;
}

void VuDeviceDiskObject::getInfosSize(uint64_t& total, uint64_t& used, uint64_t& free) const
{
    // Cleared before the loop because the same three variables go to each disk's table in turn. A
    // drive without disks therefore reports zeros.
    total = 0;
    used = 0;
    free = 0;
    _disksMutex.lock();
    for (VuDisk* disk : _disks)
        disk->constpartitionTable()->getInfosSizes(total, used, free);
    _disksMutex.unlock();
}

void VuDeviceDiskObject::kextMutexLock() const
{
    // Lock and unlock are separate calls, so the caller needs an unlock on each way out.
    _kextMutex.lock();
}

void VuDeviceDiskObject::kextMutexUnlock() const
{
    _kextMutex.unlock();
}

void VuDeviceDiskObject::lockForRead() const
{
    // ReadGuard pairs this with unlockForRead(). A shared hold must be given back by the thread
    // that took it.
    _accessLock.lock_shared();
}

void VuDeviceDiskObject::unlockForRead() const
{
    _accessLock.unlock_shared();
}

} // namespace Kovix
