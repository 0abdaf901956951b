#include "Objects.h"

#include <atomic>
#include <cstring>
#include <unordered_map>

namespace KovixIOKit {

namespace {

struct Handle
{
    std::shared_ptr<Object> object;
    uint32_t userReferences = 0;
};

// The handles, in shards of their own lock: every registry call looks a handle up, from every
// thread that talks to a drive.
struct Shard
{
    std::mutex lock;
    std::unordered_map<io_object_t, Handle> handles;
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

} // namespace

Object::Object() : handle(NewHandle()) {}

io_object_t Give(const std::shared_ptr<Object>& object)
{
    if (!object)
        return IO_OBJECT_NULL;
    Shard& shard = ShardOf(object->handle);
    std::lock_guard<std::mutex> guard(shard.lock);
    Handle& slot = shard.handles[object->handle];
    slot.object = object;
    ++slot.userReferences;
    return object->handle;
}

std::shared_ptr<Object> Find(io_object_t handle)
{
    if (handle == IO_OBJECT_NULL)
        return nullptr;
    Shard& shard = ShardOf(handle);
    std::lock_guard<std::mutex> guard(shard.lock);
    const auto at = shard.handles.find(handle);
    return at == shard.handles.end() ? nullptr : at->second.object;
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
    Shard& shard = ShardOf(object);
    std::lock_guard<std::mutex> guard(shard.lock);
    const auto at = shard.handles.find(object);
    if (at == shard.handles.end())
        return kIOReturnBadArgument;
    ++at->second.userReferences;
    return KERN_SUCCESS;
}

kern_return_t IOObjectRelease(io_object_t object)
{
    std::shared_ptr<Object> gone;
    {
        Shard& shard = ShardOf(object);
        std::lock_guard<std::mutex> guard(shard.lock);
        const auto at = shard.handles.find(object);
        if (at == shard.handles.end())
            return kIOReturnBadArgument;
        if (--at->second.userReferences == 0) {
            gone = std::move(at->second.object);
            shard.handles.erase(at);
        }
    }
    if (gone)
        gone->lastUserReferenceGone();
    return KERN_SUCCESS;
}

uint32_t IOObjectGetUserRetainCount(io_object_t object)
{
    Shard& shard = ShardOf(object);
    std::lock_guard<std::mutex> guard(shard.lock);
    const auto at = shard.handles.find(object);
    return at == shard.handles.end() ? 0 : at->second.userReferences;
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
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> guard(list->lock);
        if (list->next < list->items.size())
            entry = list->items[list->next++];
    }
    return Give(entry);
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
