#include "VuRecycledMemory.h"

#include <mutex>
#include <new>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOVIX_PLAIN_ALLOCATION 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOVIX_PLAIN_ALLOCATION 1
#endif

namespace Kovix {

namespace {

constexpr std::size_t kGrain = 16;
constexpr std::size_t kLargest = 256;
constexpr std::size_t kClasses = kLargest / kGrain;
constexpr int kBatch = 32;
constexpr int kCacheLimit = 2 * kBatch;

#ifdef KOVIX_PLAIN_ALLOCATION
// The checkers follow memory through the system allocator: the address checker finds a use
// after free only in memory it hands out, and the thread checker, which forgets what a freed
// block saw, would hold the accesses to one object against the next one made in its block.
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif

struct Depot
{
    std::mutex lock;
    std::vector<void*> blocks;
};

// Never destroyed: blocks still come back while the process exits.
Depot* Depots()
{
    static Depot* const depots = new Depot[kClasses];
    return depots;
}

struct Cache
{
    void* blocks[kClasses][kCacheLimit];
    int count[kClasses] = {};
};

// The thread's cache, null until its first block and again once the thread's exit gave it back
// (the depot serves directly then). A plain pointer: the per-block path tests it and nothing
// else, where a thread-local object would test its construction on every access.
__attribute__((tls_model("initial-exec"))) thread_local Cache* localCache = nullptr;
thread_local bool cacheGone = false;

// Owns the thread's cache and hands its blocks to the depot when the thread ends.
struct CacheOwner
{
    CacheOwner() { localCache = &cache; }
    ~CacheOwner()
    {
        localCache = nullptr;
        cacheGone = true;
        for (std::size_t at = 0; at < kClasses; ++at) {
            if (cache.count[at] == 0)
                continue;
            std::lock_guard<std::mutex> guard(Depots()[at].lock);
            Depots()[at].blocks.insert(Depots()[at].blocks.end(), cache.blocks[at],
                                       cache.blocks[at] + cache.count[at]);
        }
    }
    Cache cache;
};

// The slow path's cache: made on the thread's first block, none once the thread has ended.
Cache* LocalCache()
{
    if (localCache != nullptr || cacheGone)
        return localCache;
    thread_local CacheOwner owner;
    return localCache;
}

std::size_t BlockSize(std::size_t at)
{
    return (at + 1) * kGrain;
}

} // namespace

namespace {

// The paths past the thread's cache: kept apart, so that the usual path is a few instructions.
__attribute__((noinline)) void* TakeRefill(std::size_t at)
{
    Cache* cache = LocalCache();
    Depot& depot = Depots()[at];
    {
        std::lock_guard<std::mutex> guard(depot.lock);
        if (cache == nullptr) {
            if (!depot.blocks.empty()) {
                void* block = depot.blocks.back();
                depot.blocks.pop_back();
                return block;
            }
        } else {
            while (cache->count[at] < kBatch && !depot.blocks.empty()) {
                cache->blocks[at][cache->count[at]++] = depot.blocks.back();
                depot.blocks.pop_back();
            }
        }
    }
    if (cache == nullptr)
        return ::operator new(BlockSize(at));
    while (cache->count[at] < kBatch)
        cache->blocks[at][cache->count[at]++] = ::operator new(BlockSize(at));
    return cache->blocks[at][--cache->count[at]];
}

__attribute__((noinline)) void GiveSpill(void* block, std::size_t at)
{
    Cache* cache = LocalCache();
    if (cache != nullptr && cache->count[at] < kCacheLimit) {
        cache->blocks[at][cache->count[at]++] = block;
        return;
    }
    Depot& depot = Depots()[at];
    std::lock_guard<std::mutex> guard(depot.lock);
    if (cache != nullptr) {
        depot.blocks.insert(depot.blocks.end(), cache->blocks[at] + kBatch, cache->blocks[at] + kCacheLimit);
        cache->count[at] = kBatch;
        cache->blocks[at][cache->count[at]++] = block;
        return;
    }
    depot.blocks.push_back(block);
}

} // namespace

void* VuRecycledMemory::take(std::size_t size)
{
    if (!kRecycle || size == 0 || size > kLargest)
        return ::operator new(size);
    const std::size_t at = (size - 1) / kGrain;
    Cache* cache = localCache;
    if (cache != nullptr && cache->count[at] > 0)
        return cache->blocks[at][--cache->count[at]];
    return TakeRefill(at);
}

void VuRecycledMemory::give(void* block, std::size_t size)
{
    if (block == nullptr)
        return;
    if (!kRecycle || size == 0 || size > kLargest) {
        ::operator delete(block);
        return;
    }
    const std::size_t at = (size - 1) / kGrain;
    Cache* cache = localCache;
    if (cache != nullptr && cache->count[at] < kCacheLimit) {
        cache->blocks[at][cache->count[at]++] = block;
        return;
    }
    GiveSpill(block, at);
}

} // namespace Kovix
