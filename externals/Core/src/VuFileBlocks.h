// Moving a range of bytes inside an open file, in blocks of 1024 bytes: what the file class's
// insert and erase and the logger's trimming share.
#pragma once

#include <cstdio>

namespace Kovix {

enum VuCopyDirection
{
    // Blocks from the start of the range: safe when the destination lies before the source.
    VuCopyFrontToBack,
    // Blocks from the end of the range: safe when the destination lies after the source.
    VuCopyBackToFront
};

// Copies `length` bytes at `from` to `to`; false on any short read or write.
bool VuCopyFileBytes(FILE* file, long from, long to, long length, VuCopyDirection direction);

} // namespace Kovix
