#include "VuRecycledMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using Kovix::VuRecycledMemory::give;
using Kovix::VuRecycledMemory::take;

namespace {

struct Block
{
    void* memory;
    std::size_t size;
    uint64_t stamp;
};

void Stamp(const Block& block)
{
    // The low byte of the stamp fills the block, then the full stamp overwrites the first 8 bytes.
    // Blocks must therefore be at least 8 bytes, the smallest size used.
    std::memset(block.memory, int(block.stamp & 0xFF), block.size);
    std::memcpy(block.memory, &block.stamp, sizeof block.stamp);
}

bool Intact(const Block& block)
{
    uint64_t stamp;
    std::memcpy(&stamp, block.memory, sizeof stamp);
    const auto* bytes = static_cast<const unsigned char*>(block.memory);
    for (std::size_t i = sizeof stamp; i < block.size; ++i) {
        if (bytes[i] != (block.stamp & 0xFF))
            return false;
    }
    return stamp == block.stamp;
}

} // namespace

// Blocks taken on some threads are given back on others, and threads end with blocks in their
// caches: no block may ever be handed out twice while it is held.
TEST(VuRecycledMemoryTest, BlocksCrossThreadsAndOutliveThemWithoutBeingHandedOutTwice)
{
    const std::size_t sizes[] = {8, 48, 136, 256, 300};
    std::mutex lock;
    std::vector<Block> passed;
    int damaged = 0;
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t, round] {
                std::vector<Block> mine;
                for (int i = 0; i < 500; ++i) {
                    const std::size_t size = sizes[i % 5];
                    Block block{take(size), size,
                                (uint64_t(round) << 40) | (uint64_t(t) << 32) | uint64_t(i)};
                    Stamp(block);
                    mine.push_back(block);
                }
                std::vector<Block> theirs;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    theirs.swap(passed);
                    passed.insert(passed.end(), mine.begin() + 250, mine.end());
                }
                mine.resize(250);
                int bad = 0;
                for (const Block& block : theirs)
                    bad += !Intact(block);
                for (const Block& block : mine)
                    bad += !Intact(block);
                for (const Block& block : theirs)
                    give(block.memory, block.size);
                for (const Block& block : mine)
                    give(block.memory, block.size);
                std::lock_guard<std::mutex> guard(lock);
                damaged += bad;
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    }
    for (const Block& block : passed) {
        damaged += !Intact(block);
        give(block.memory, block.size);
    }
    EXPECT_EQ(damaged, 0);
}

// What a thread still keeps for reuse when it ends goes back to the shared pool: the next thread
// takes those very blocks, not new memory.
TEST(VuRecycledMemoryTest, AnEndedThreadsBlocksServeTheNextThread)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer builds hand every block to the system allocator";
#endif
    const std::size_t size = 200;
    std::vector<void*> given;
    std::thread([&] {
        for (int i = 0; i < 10; ++i)
            given.push_back(take(size));
        for (void* block : given)
            give(block, size);
    }).join();
    std::vector<void*> taken;
    std::thread([&] {
        for (int i = 0; i < 64; ++i) // more than one thread keeps
            taken.push_back(take(size));
        for (void* block : taken)
            give(block, size);
    }).join();
    for (void* block : given)
        EXPECT_NE(std::find(taken.begin(), taken.end(), block), taken.end());
}
