/*
 * Moves bytes inside one stream through a small stack buffer, seeking before each read and each
 * write. The caller picks the direction, so that overlapping ranges are read before they are
 * overwritten.
 */
#include "VuFileBlocks.h"

#include <algorithm>

namespace Kovix {

namespace {

const long kBlockSize = 1024;

bool CopyBlock(FILE* file, long from, long to, long count)
{
    char block[kBlockSize];
    if (std::fseek(file, from, SEEK_SET) != 0 ||
        std::fread(block, 1, count, file) != static_cast<size_t>(count))
        return false;
    return std::fseek(file, to, SEEK_SET) == 0 &&
           std::fwrite(block, 1, count, file) == static_cast<size_t>(count);
}

} // namespace

bool VuCopyFileBytes(FILE* file, long from, long to, long length, VuCopyDirection direction)
{
    if (direction == VuCopyFrontToBack) {
        long done = 0;
        // 2500 bytes go as 1024, 1024 and a last block of 452.
        while (length - done > kBlockSize) {
            if (!CopyBlock(file, from + done, to + done, kBlockSize))
                return false;
            done += kBlockSize;
        }
        return length == done || CopyBlock(file, from + done, to + done, length - done);
    }
    long remaining = length;
    // The same 2500 bytes go from offsets 1476 and 452, then the first 452 bytes.
    while (remaining > kBlockSize) {
        remaining -= kBlockSize;
        if (!CopyBlock(file, from + remaining, to + remaining, kBlockSize))
            return false;
    }
    return remaining == 0 || CopyBlock(file, from, to, remaining);
}

} // namespace Kovix
