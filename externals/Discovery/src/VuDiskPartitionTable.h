// The mounted partitions of one whole disk (not a reading of an on-disk partition map).
#pragma once

#include <cstdint>
#include <list>

#include "VuMutex.h"

namespace Kovix {

class VuDisk;
class VuVolumePartitionObject;

typedef uint32_t VuDiskPartitionScheme;

class VuDiskPartitionTable
{
public:
    explicit VuDiskPartitionTable(VuDisk* disk);
    // Each partition this table filed asks its providers to remove it; every partition is
    // released.
    virtual ~VuDiskPartitionTable();
    VuDiskPartitionTable(const VuDiskPartitionTable&) = delete;
    VuDiskPartitionTable& operator=(const VuDiskPartitionTable&) = delete;

    // Merges into the listed partition of the same BSD name, else files a copy.
    bool addPartition(const VuVolumePartitionObject& volume);
    bool removePartition(const VuVolumePartitionObject& volume);
    // Shares the other table's partition objects (the other table is read without its lock);
    // they stay the other table's to release.
    void udpdateFromPartitiontable(const VuDiskPartitionTable& other);
    // Plain pointers without references, read without the lock.
    std::list<VuVolumePartitionObject*> listPartitions() const;
    // Adds to what the caller passes in.
    void getInfosSizes(uint64_t& total, uint64_t& used, uint64_t& free) const;

    VuDiskPartitionScheme scheme() const { return _scheme; }
    void setScheme(VuDiskPartitionScheme scheme) { _scheme = scheme; }
    void clear() {}

private:
    std::list<VuVolumePartitionObject*> _partitions;
    // The listed partitions this table filed itself. A table that only shares another's (a
    // drive's copy) must not ask for their removal when it goes: the disk that filed them may
    // still hold them, or a newer partition of the same name may be listed by then.
    std::list<const VuVolumePartitionObject*> _filed;
    VuMutex* _mutex;
    VuDiskPartitionScheme _scheme;
    VuDisk* _disk;
};

} // namespace Kovix
