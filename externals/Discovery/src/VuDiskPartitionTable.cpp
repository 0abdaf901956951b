#include "VuDiskPartitionTable.h"

#include <algorithm>

#include "VuVolumePartitionObject.h"

namespace Kovix {

VuDiskPartitionTable::VuDiskPartitionTable(VuDisk* disk)
    : _mutex(new VuMutex(VuMutexModeNormal)), _scheme(0), _disk(disk)
{
}

VuDiskPartitionTable::~VuDiskPartitionTable()
{
    _mutex->lock();
    while (!_partitions.empty()) {
        VuVolumePartitionObject* partition = _partitions.front();
        _partitions.pop_front();
        if (std::find(_filed.begin(), _filed.end(), partition) != _filed.end())
            partition->sendRemoveToProvider();
        partition->release();
    }
    _mutex->unlock();
    delete _mutex;
}

bool VuDiskPartitionTable::addPartition(const VuVolumePartitionObject& volume)
{
    _mutex->lock();
    for (VuVolumePartitionObject*& listed : _partitions) {
        if (listed->isSameDevice(&volume)) {
            // Listed partitions may be shared with another disk's table that a reader on
            // another thread holds; merge into a fresh copy and list that instead.
            VuVolumePartitionObject* merged = static_cast<VuVolumePartitionObject*>(listed->getCopy());
            merged->updateFromObject(&volume);
            for (VuDisk* disk : listed->listDisks())
                merged->addDisk(disk);
            std::replace(_filed.begin(), _filed.end(), static_cast<const VuVolumePartitionObject*>(listed),
                         static_cast<const VuVolumePartitionObject*>(merged));
            listed->release();
            listed = merged;
            _mutex->unlock();
            return true;
        }
    }
    VuVolumePartitionObject* copy = static_cast<VuVolumePartitionObject*>(volume.getCopy());
    copy->addDisk(_disk);
    _partitions.push_back(copy);
    _filed.push_back(copy);
    _mutex->unlock();
    return true;
}

bool VuDiskPartitionTable::removePartition(const VuVolumePartitionObject& volume)
{
    _mutex->lock();
    for (auto it = _partitions.begin(); it != _partitions.end(); ++it) {
        if ((*it)->isSameDevice(&volume)) {
            VuVolumePartitionObject* partition = *it;
            _partitions.erase(it);
            _filed.remove(partition);
            partition->release();
            _mutex->unlock();
            return true;
        }
    }
    _mutex->unlock();
    return false;
}

void VuDiskPartitionTable::udpdateFromPartitiontable(const VuDiskPartitionTable& other)
{
    if (&other == this)
        return;
    _mutex->lock();
    std::list<VuVolumePartitionObject*> previous;
    previous.swap(_partitions);
    _filed.clear();
    _partitions = other._partitions;
    for (VuVolumePartitionObject* partition : _partitions)
        partition->retain();
    for (VuVolumePartitionObject* partition : previous)
        partition->release();
    _scheme = other._scheme;
    _mutex->unlock();
}

std::list<VuVolumePartitionObject*> VuDiskPartitionTable::listPartitions() const
{
    return _partitions;
}

void VuDiskPartitionTable::getInfosSizes(uint64_t& total, uint64_t& used, uint64_t& free) const
{
    _mutex->lock();
    // Sums onto the caller's values: from zero, partitions of 100 with 30 used and 50 with 50 used
    // give 150, 80 and 70.
    for (const VuVolumePartitionObject* partition : _partitions) {
        total += partition->totalSize();
        used += partition->usedSize();
        free += partition->totalSize() - partition->usedSize();
    }
    _mutex->unlock();
}

} // namespace Kovix
