// Objects behind io_object_t handles, the handle table, and the registry's shared state.
#pragma once

#include <IOKit/IOKitLib.h>
#include <KovixPlatform/Registry.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace KovixIOKit {

// What a handle names, so that finding it needs no dynamic cast.
enum class Kind
{
    Entry,
    ListIterator,
    Notification,
    Connection,
};

struct Object : std::enable_shared_from_this<Object>
{
    Object();
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual const char* className() const = 0;
    virtual Kind kind() const = 0;
    virtual bool conformsTo(const std::string& name) const { return name == className(); }
    // The caller's last reference is gone (runs with no lock held).
    virtual void lastUserReferenceGone() {}

    const io_object_t handle;
    // The user references on the handle. Kept here rather than in the handle table, so that
    // handing out and giving back a handle that is already held costs one atomic step and no
    // lock: every vendor command walks the driver instances of all attached drives.
    std::atomic<uint32_t> userReferences{0};
};

// One more reference, unless none is left (the handle is on its way out).
inline bool AddReference(std::atomic<uint32_t>& references)
{
    uint32_t held = references.load();
    while (held > 0) {
        if (references.compare_exchange_weak(held, held + 1))
            return true;
    }
    return false;
}

// The first user reference: the handle joins the table.
io_object_t GiveFirst(const std::shared_ptr<Object>& object);

// Hands the object to the caller: one more user reference on its handle.
template <typename T> io_object_t Give(const std::shared_ptr<T>& object)
{
    if (!object)
        return IO_OBJECT_NULL;
    if (AddReference(object->userReferences))
        return object->handle;
    return GiveFirst(object);
}
std::shared_ptr<Object> Find(io_object_t handle);
template <typename T> std::shared_ptr<T> FindAs(io_object_t handle)
{
    std::shared_ptr<Object> found = Find(handle);
    if (!found || found->kind() != T::kKind)
        return nullptr;
    return std::static_pointer_cast<T>(std::move(found));
}

struct Entry : Object
{
    Entry(std::vector<std::string> classes, std::string name, std::string location);
    ~Entry() override;
    static constexpr Kind kKind = Kind::Entry;
    const char* className() const override { return classes.front().c_str(); }
    Kind kind() const override { return kKind; }
    bool conformsTo(const std::string& name) const override;

    const std::vector<std::string> classes;
    const std::string name;
    const std::string location;
    const uint64_t entryID;

    // Guarded by RegistryLock() (written under its exclusive hold, read under a shared one).
    std::map<std::string, CFTypeRef, std::less<>> properties; // each value retained
    std::weak_ptr<Entry> parent;                              // kept after a detach, for searches and paths
    bool linked = false;                                      // listed among its parent's children
    std::vector<std::shared_ptr<Entry>> children;
    bool attached = false;  // reachable from the root
    bool published = false; // its arrival notifications went out; listed in the class index
    bool detaching = false; // its observers are hearing of its detach
    std::string path;       // made when it joins, kept when it leaves; "" before it ever joined
    // Shared, so that an open copies a pointer rather than the function.
    std::shared_ptr<const KovixPlatform::UserClientFactory> factory;
    std::shared_ptr<KovixPlatform::SmartDevice> smart;
};

using EntryList = std::vector<std::shared_ptr<Entry>>;

// Exclusive for what changes the registry, shared for what only reads it: every vendor command
// opens its transport through a class match and property reads, from several threads at once.
std::shared_mutex& RegistryLock();
using RegistryReading = std::shared_lock<std::shared_mutex>;
using RegistryWriting = std::lock_guard<std::shared_mutex>;
const std::shared_ptr<Entry>& Root();
// Under RegistryLock().
const std::string& PathLocked(const Entry& entry);
// Under RegistryLock(): the entry and its descendants, depth first, parents before children.
void PreorderLocked(const std::shared_ptr<Entry>& entry, std::vector<std::shared_ptr<Entry>>& out);
// Under RegistryLock(): the published entries of a class (or a subclass), in registry order,
// as the class index holds them: the index's own snapshot, which a change of the registry
// replaces rather than alters, so a match costs the same whatever is attached.
std::shared_ptr<const EntryList> PublishedLocked(const std::string& className);

// A snapshot list of entries, shared with whoever else holds the same snapshot.
struct ListIterator : Object
{
    static constexpr Kind kKind = Kind::ListIterator;
    explicit ListIterator(std::shared_ptr<const EntryList> items) : items(std::move(items)) {}
    explicit ListIterator(EntryList items) : items(std::make_shared<const EntryList>(std::move(items))) {}
    const char* className() const override { return "IOIterator"; }
    Kind kind() const override { return kKind; }
    std::mutex lock;
    const std::shared_ptr<const EntryList> items;
    size_t next = 0;
};

// The arrival and removal side of the notifications, in Notifications.cpp.
// Under RegistryLock(): queues the entries' first-match (or terminate) notifications.
void PublishLocked(const std::vector<std::shared_ptr<Entry>>& entries, bool terminated);
// IOIteratorNext for a notification.
io_object_t NextNotified(const std::shared_ptr<Object>& notification);
bool OpenAllowed(io_registry_entry_t entry, kern_return_t& refusal);

} // namespace KovixIOKit
