// The mount table call the system uses: getfsstat with the fields of the system it was written
// for. Include this header instead of <sys/mount.h>.
//
// glibc has a struct statfs of its own, with other fields. Its header comes in first here, so its
// declarations keep their names; after that, the name statfs stands for kovix_statfs (only
// getfsstat uses it; nothing here calls the statfs() function).
#pragma once

#include <sys/statfs.h>

#include <cstdint>

#define MFSNAMELEN 16
#define MNAMELEN 1024

#define MNT_WAIT 1
#define MNT_NOWAIT 2

struct kovix_statfs
{
    uint32_t f_bsize;  // fundamental block size
    int32_t f_iosize;  // optimal transfer block size
    uint64_t f_blocks; // blocks in the file system
    uint64_t f_bfree;  // free blocks
    uint64_t f_bavail; // free blocks for unprivileged users
    uint64_t f_files;
    uint64_t f_ffree;
    uint32_t f_owner;
    uint32_t f_type;
    uint32_t f_flags;
    char f_fstypename[MFSNAMELEN];
    char f_mntonname[MNAMELEN];   // mount point
    char f_mntfromname[MNAMELEN]; // mounted device, "/dev/disk2s1"
};

#define statfs kovix_statfs

// With a null buffer: the number of mounted file systems. Otherwise fills at most
// bufferSize / sizeof(struct statfs) entries and answers how many; -1 on a bad argument.
int getfsstat(struct kovix_statfs* buffer, int bufferSize, int mode);
