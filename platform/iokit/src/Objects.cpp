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

std::mutex& TableLock()
{
    static std::mutex lock;
    return lock;
}

std::unordered_map<io_object_t, Handle>& Table()
{
    static std::unordered_map<io_object_t, Handle> table;
    return table;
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
    std::lock_guard<std::mutex> guard(TableLock());
    Handle& slot = Table()[object->handle];
    slot.object = object;
    ++slot.userReferences;
    return object->handle;
}

std::shared_ptr<Object> Find(io_object_t handle)
{
    if (handle == IO_OBJECT_NULL)
        return nullptr;
    std::lock_guard<std::mutex> guard(TableLock());
    const auto at = Table().find(handle);
    return at == Table().end() ? nullptr : at->second.object;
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
    std::lock_guard<std::mutex> guard(TableLock());
    const auto at = Table().find(object);
    if (at == Table().end())
        return kIOReturnBadArgument;
    ++at->second.userReferences;
    return KERN_SUCCESS;
}

kern_return_t IOObjectRelease(io_object_t object)
{
    std::shared_ptr<Object> gone;
    {
        std::lock_guard<std::mutex> guard(TableLock());
        const auto at = Table().find(object);
        if (at == Table().end())
            return kIOReturnBadArgument;
        if (--at->second.userReferences == 0) {
            gone = std::move(at->second.object);
            Table().erase(at);
        }
    }
    if (gone)
        gone->lastUserReferenceGone();
    return KERN_SUCCESS;
}

uint32_t IOObjectGetUserRetainCount(io_object_t object)
{
    std::lock_guard<std::mutex> guard(TableLock());
    const auto at = Table().find(object);
    return at == Table().end() ? 0 : at->second.userReferences;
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
    io_object_t next = IO_OBJECT_NULL;
    if (NextNotified(iterator, next))
        return next;
    const auto list = FindAs<ListIterator>(iterator);
    if (!list)
        return IO_OBJECT_NULL;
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
