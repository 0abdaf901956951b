#include "Objects.h"

#include <atomic>
#include <cstring>
#include <unordered_map>

namespace KovixIOKit {

namespace {

// The handles with at least one user reference, in shards of their own lock: every registry
// call looks a handle up, from every thread that talks to a drive. Lookups share the lock; only
// a handle's first reference and its last take it alone.
struct Shard
{
    std::shared_mutex lock;
    std::unordered_map<io_object_t, std::shared_ptr<Object>> handles;
};

const size_t kShards = 32;

Shard& ShardOf(io_object_t handle)
{
    static Shard shards[kShards];
    return shards[(handle >> 2) % kShards];
}

// Handles are never reused, so a stale one finds nothing instead of another object.
io_object_t NewHandle()
{
    static std::atomic<io_object_t> next{0x1003};
    return next.fetch_add(4);
}

std::shared_ptr<Object> FindShared(io_object_t handle)
{
    Shard& shard = ShardOf(handle);
    std::shared_lock<std::shared_mutex> guard(shard.lock);
    const auto at = shard.handles.find(handle);
    return at == shard.handles.end() ? nullptr : at->second;
}

} // namespace

Object::Object() : handle(NewHandle()) {}

io_object_t GiveFirst(const std::shared_ptr<Object>& object)
{
    Shard& shard = ShardOf(object->handle);
    std::lock_guard<std::shared_mutex> guard(shard.lock);
    // Under the lock a last release cannot take the handle out in between.
    if (object->userReferences.fetch_add(1) == 0)
        shard.handles[object->handle] = object;
    return object->handle;
}

std::shared_ptr<Object> Find(io_object_t handle)
{
    if (handle == IO_OBJECT_NULL)
        return nullptr;
    std::shared_ptr<Object> found = FindShared(handle);
    return found && found->userReferences.load() > 0 ? found : nullptr;
}

} // namespace KovixIOKit

using namespace KovixIOKit;

const mach_port_t kIOMasterPortDefault = MACH_PORT_NULL;
const mach_port_t kIOMainPortDefault = MACH_PORT_NULL;

kern_return_t IOMasterPort(mach_port_t, mach_port_t* masterPort)
{
    if (masterPort == nullptr)
        return kIOReturnBadArgument;
    *masterPort = kIOMasterPortDefault;
    return KERN_SUCCESS;
}

task_port_t mach_task_self()
{
    return 0x103;
}

kern_return_t IOObjectRetain(io_object_t object)
{
    const std::shared_ptr<Object> found = FindShared(object);
    if (!found || !AddReference(found->userReferences))
        return kIOReturnBadArgument;
    return KERN_SUCCESS;
}

kern_return_t IOObjectRelease(io_object_t object)
{
    const std::shared_ptr<Object> found = FindShared(object);
    if (!found)
        return kIOReturnBadArgument;
    uint32_t held = found->userReferences.load();
    do {
        if (held == 0)
            return kIOReturnBadArgument;
    } while (!found->userReferences.compare_exchange_weak(held, held - 1));
    if (held > 1)
        return KERN_SUCCESS;
    bool gone = false;
    {
        Shard& shard = ShardOf(object);
        std::lock_guard<std::shared_mutex> guard(shard.lock);
        // A Give in between handed the handle out again: it stays.
        const auto at = shard.handles.find(object);
        if (found->userReferences.load() == 0 && at != shard.handles.end() && at->second == found) {
            shard.handles.erase(at);
            gone = true;
        }
    }
    if (gone)
        found->lastUserReferenceGone();
    return KERN_SUCCESS;
}

uint32_t IOObjectGetUserRetainCount(io_object_t object)
{
    const std::shared_ptr<Object> found = FindShared(object);
    return found ? found->userReferences.load() : 0;
}

boolean_t IOObjectIsEqualTo(io_object_t object, io_object_t anObject)
{
    return object == anObject;
}

kern_return_t IOObjectGetClass(io_object_t object, io_name_t className)
{
    const auto found = Find(object);
    if (!found || className == nullptr)
        return kIOReturnBadArgument;
    std::strncpy(className, found->className(), sizeof(io_name_t) - 1);
    className[sizeof(io_name_t) - 1] = '\0';
    return KERN_SUCCESS;
}

boolean_t IOObjectConformsTo(io_object_t object, const io_name_t className)
{
    const auto found = Find(object);
    return found && className != nullptr && found->conformsTo(className);
}

io_object_t IOIteratorNext(io_iterator_t iterator)
{
    const std::shared_ptr<Object> found = Find(iterator);
    if (!found)
        return IO_OBJECT_NULL;
    if (found->kind() == Kind::Notification)
        return NextNotified(found);
    if (found->kind() != Kind::ListIterator)
        return IO_OBJECT_NULL;
    const auto list = std::static_pointer_cast<ListIterator>(found);
    size_t at;
    {
        std::lock_guard<std::mutex> guard(list->lock);
        if (list->next >= list->items->size())
            return IO_OBJECT_NULL;
        at = list->next++;
    }
    // The snapshot never changes and keeps the entry alive: no copy of it is needed.
    return Give((*list->items)[at]);
}

void IOIteratorReset(io_iterator_t iterator)
{
    if (const auto list = FindAs<ListIterator>(iterator)) {
        std::lock_guard<std::mutex> guard(list->lock);
        list->next = 0;
    }
}

boolean_t IOIteratorIsValid(io_iterator_t iterator)
{
    return Find(iterator) != nullptr;
}
