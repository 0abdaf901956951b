#pragma once

#include <cstddef>

namespace Kovix {

// Memory for the small objects the framework makes and frees per delivery (events, their
// locks), kept for reuse. A delivery is allocated on the sending thread and freed on the
// receiving loop: through the system allocator each thread would then wait for the other's
// arena lock on every event. Here each thread takes and gives back through a cache of its own,
// and the caches trade whole batches through one shared list. Blocks above the largest size
// come from the system allocator.
namespace VuRecycledMemory {

void* take(std::size_t size);
void give(void* block, std::size_t size);

} // namespace VuRecycledMemory

} // namespace Kovix
