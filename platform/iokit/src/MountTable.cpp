/*
 * Keeps a process-wide list of mounted file systems and reports it through getfsstat as an array
 * of kovix_statfs records. The KovixPlatform calls edit or copy one static list under a single
 * mutex. getfsstat works on such a copy, so it fills the caller's buffer without holding the lock.
 */
#include <KovixPlatform/Mount.h>
#include <KovixPlatform/MountTable.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace KovixPlatform {

namespace {

std::mutex& TableLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<MountedFileSystem>& Table()
{
    static std::vector<MountedFileSystem> table;
    return table;
}

} // namespace

void MountFileSystem(const MountedFileSystem& fileSystem)
{
    std::lock_guard<std::mutex> guard(TableLock());
    // The source, from, is the key: mounting it again overwrites its record in place, so there is
    // one record per source and the order stays.
    for (auto& mounted : Table()) {
        if (mounted.from == fileSystem.from) {
            mounted = fileSystem;
            return;
        }
    }
    Table().push_back(fileSystem);
}

bool UnmountFileSystem(const std::string& from)
{
    std::lock_guard<std::mutex> guard(TableLock());
    auto& table = Table();
    const auto at = std::find_if(table.begin(), table.end(), [&](const auto& m) { return m.from == from; });
    if (at == table.end())
        return false;
    table.erase(at);
    return true;
}

std::vector<MountedFileSystem> MountedFileSystems()
{
    std::lock_guard<std::mutex> guard(TableLock());
    return Table();
}

} // namespace KovixPlatform

// size must be at least 1, since size - 1 is unsigned. Longer text is cut to leave room for the
// terminator.
static void CopyText(char* to, size_t size, const std::string& text)
{
    std::strncpy(to, text.c_str(), size - 1);
    to[size - 1] = '\0';
}

int getfsstat(struct kovix_statfs* buffer, int bufferSize, int mode)
{
    if (mode != MNT_WAIT && mode != MNT_NOWAIT)
        return -1;
    const auto table = KovixPlatform::MountedFileSystems();
    // A null buffer asks for the count alone, so bufferSize is not looked at.
    if (buffer == nullptr)
        return static_cast<int>(table.size());
    if (bufferSize < 0)
        return -1;
    // bufferSize is in bytes and a partial record does not count: with space for two and a half
    // records and three mounts, two are written and 2 is returned.
    const size_t room = static_cast<size_t>(bufferSize) / sizeof(struct kovix_statfs);
    const size_t count = std::min(room, table.size());
    for (size_t i = 0; i < count; ++i) {
        struct kovix_statfs& out = buffer[i];
        std::memset(&out, 0, sizeof out);
        const auto& in = table[i];
        out.f_bsize = in.blockSize;
        out.f_iosize = static_cast<int32_t>(in.blockSize);
        out.f_blocks = in.blocks;
        out.f_bfree = in.freeBlocks;
        out.f_bavail = in.availableBlocks;
        CopyText(out.f_fstypename, sizeof out.f_fstypename, in.type);
        CopyText(out.f_mntonname, sizeof out.f_mntonname, in.on);
        CopyText(out.f_mntfromname, sizeof out.f_mntfromname, in.from);
    }
    return static_cast<int>(count);
}
