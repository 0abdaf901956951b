// One discovered external drive: identity record, whole disks and the pass-through lock.
//
// Reading a drive while it is merged into.
// The disk manager's copy of a drive is merged in place on the framework main loop while the
// per-drive manager (Qt main thread) and its pollers (their own threads) read it; a merge
// rewrites the identity record and releases disks the new report lacks. Every operation that
// changes the drive (updateFromObject, operator=, addDisk, removeDisk, updateVolume,
// removeVolume) holds the drive's access lock exclusively for its whole length. A thread that
// reads the drive and does not own it (anything but the thread that merges into it) holds a
// ReadGuard for as long as it uses what it read: the record from data(), the disks of
// listDisks(), their partition tables and partitions. Readers do not exclude each other.
//
//     {
//         Kovix::VuDeviceDiskObject::ReadGuard guard(device);
//         for (Kovix::VuDisk* disk : device->listDisks()) ...
//     }
//
// Rules: a ReadGuard is not taken twice by one thread on one drive (the lock is not
// recursive), and nothing that changes the drive is called under it. A merge holds its
// target's lock and then a shared hold of its source's; sources are always upstream of
// targets (fresh report -> provider's drive -> manager's copy), so this never closes a cycle.
// The access lock is taken before the disk-list lock and the pass-through lock, never after.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "VuDeviceDiskData.h"
#include "VuDeviceObject.h"
#include "VuMutex.h"

namespace Kovix {

class VuDisk;
class VuVolumePartitionObject;

class VuDeviceDiskObject : public VuDeviceObject
{
public:
    // Shared hold of the access lock for the guard's scope.
    class ReadGuard
    {
    public:
        explicit ReadGuard(const VuDeviceDiskObject* device);
        ~ReadGuard();
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;

    private:
        const VuDeviceDiskObject* _device;
    };

    explicit VuDeviceDiskObject(const std::string& serial);
    // Takes the source's record, providers and disks.
    VuDeviceDiskObject(const VuDeviceDiskObject& other);
    ~VuDeviceDiskObject() override;

    using VuDeviceObject::operator=;
    virtual VuDeviceDiskObject& operator=(const VuDeviceDiskObject& other);
    // Type, interface and serial: a removal report carries no entry path.
    virtual bool isSameDevice(const VuDiscoveryObject* other) const;
    // Files the partition under the first disk that takes it.
    virtual bool updateVolume(const VuVolumePartitionObject* volume);
    virtual bool removeVolume(const VuVolumePartitionObject* volume);
    // Sums of the mounted partitions of every disk.
    virtual void getInfosSize(uint64_t& total, uint64_t& used, uint64_t& free) const;

    bool isEqual(const VuDiscoveryObject* other) const override;
    bool updateFromObject(const VuDiscoveryObject* other) override;
    // The merge without the disks: a drive's own report carries none, its disks come from their
    // media's notifications and stay.
    bool updateIdentityFromObject(const VuDeviceDiskObject* report);
    VuDiscoveryObject* getCopy() const override;
    void initDeviceData(VuDeviceInterface devInterface) override;

    // Plain pointers, without references: valid while the drive keeps them (see above).
    std::vector<VuDisk*> listDisks() const;
    // Length of the entry path when it begins the disk's entry path, else 0.
    size_t containsDiskSize(const VuDisk* disk) const;
    bool containsDisk(const VuDisk* disk) const;
    // The listed disk with the same entry path, or null.
    VuDisk* hasDisk(const VuDisk* disk) const;
    // Takes over the caller's reference; false when a disk with that entry path is listed.
    bool addDisk(VuDisk* disk);
    // The listed disk with that entry path leaves, its reference passes to the caller.
    bool removeDisk(VuDisk* disk);

    void kextMutexLock() const;
    void kextMutexUnlock() const;

    void lockForRead() const;
    void unlockForRead() const;

private:
    void deleteDeviceData();
    bool mergeRecord(const VuDeviceDiskObject* other);
    bool mergeDisks(const VuDeviceDiskObject* other);
    bool mergeLocked(const VuDeviceDiskObject* other);

    std::vector<VuDisk*> _disks;
    VuMutex _disksMutex;
    VuMutex _kextMutex;
    mutable std::shared_mutex _accessLock;
};

} // namespace Kovix
