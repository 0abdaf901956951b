// The simulated mount table behind getfsstat.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KovixPlatform {

struct MountedFileSystem
{
    std::string from; // "/dev/disk2s1"
    std::string on;   // "/Volumes/KOVIX"
    std::string type = "hfs";
    uint32_t blockSize = 4096;
    uint64_t blocks = 0;
    uint64_t freeBlocks = 0;
    uint64_t availableBlocks = 0;
};

// Mounts, or replaces the entry mounted from the same device.
void MountFileSystem(const MountedFileSystem& fileSystem);
// False when nothing was mounted from that device.
bool UnmountFileSystem(const std::string& from);
std::vector<MountedFileSystem> MountedFileSystems();

} // namespace KovixPlatform
