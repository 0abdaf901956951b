/*
 * Holds the registry, a tree of entries under one root, with C calls that look things up and C++
 * calls that change it. AttachEntry links an entry, gives the joined subtree its paths, tells the
 * observers, then indexes the entries by class and queues notifications; DetachEntry takes a
 * subtree out again, children first. RegistryLock() guards the tree and the index; TopologyLock()
 * is taken before it and spans a whole attach or detach. Observers run without RegistryLock(), so
 * both calls check the tree again afterwards. Handles given to callers carry a reference they must
 * release.
 */
#include "Objects.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace KovixIOKit {

namespace {

std::atomic<uint64_t> nextEntryID{0x100000100};

// The key's own text, valid as long as the key.
std::string_view KeyText(CFStringRef key)
{
    if (CFGetTypeID(key) != CFStringGetTypeID())
        return std::string_view();
    const char* text = CFStringGetCStringPtr(key, kCFStringEncodingUTF8);
    return text == nullptr ? std::string_view() : std::string_view(text);
}

bool IsServicePlane(const char* plane)
{
    return plane != nullptr && std::strcmp(plane, kIOServicePlane) == 0;
}

// One step of a path: name "disk" with location "1" gives "disk@1", and without a location just
// "disk". IORegistryEntryFromPath splits it again at the "@".
std::string Component(const Entry& entry)
{
    return entry.location.empty() ? entry.name : entry.name + "@" + entry.location;
}

// The value is borrowed from the entry. A caller that hands it out must retain it before letting
// go of RegistryLock(), or a concurrent SetEntryProperty could release it first. The map's
// transparent comparator lets a string_view be looked up without building a string.
CFTypeRef OwnPropertyLocked(const Entry& entry, std::string_view key)
{
    const auto at = entry.properties.find(key);
    return at == entry.properties.end() ? nullptr : at->second;
}

// Under RegistryLock(): the property on the entry or its first descendant that has it, depth
// first, parents before children.
CFTypeRef FirstBelowLocked(const Entry& entry, std::string_view key)
{
    if (CFTypeRef own = OwnPropertyLocked(entry, key))
        return own;
    for (const auto& child : entry.children) {
        if (CFTypeRef below = FirstBelowLocked(*child, key))
            return below;
    }
    return nullptr;
}

// Guarded by RegistryLock(): for each class name, the published entries that conform to it, in
// registry order (the root, never published through an attach, is not listed).
std::unordered_map<std::string, std::shared_ptr<const EntryList>>& ClassIndex()
{
    static std::unordered_map<std::string, std::shared_ptr<const EntryList>> index;
    return index;
}

// Under RegistryLock(): the entries from the root's child down to `entry`.
void ChainLocked(const Entry* entry, std::vector<const Entry*>& chain)
{
    chain.clear();
    for (const Entry* at = entry; at != nullptr && at != Root().get();) {
        chain.push_back(at);
        const auto parent = at->parent.lock();
        at = parent.get();
    }
    std::reverse(chain.begin(), chain.end());
}

// Under RegistryLock(), for two attached entries: whether `a` comes before `b` depth first.
bool PrecedesLocked(const Entry* a, const Entry* b)
{
    // Kept per thread so that the many comparisons of one binary search reuse the same storage.
    thread_local std::vector<const Entry*> chainA, chainB;
    ChainLocked(a, chainA);
    ChainLocked(b, chainB);
    size_t common = 0;
    while (common < chainA.size() && common < chainB.size() && chainA[common] == chainB[common])
        ++common;
    // One chain is the start of the other. For {X} and {X, X1} common is 1, so X comes first.
    // Equal chains give false, as a strict ordering must.
    if (common == chainA.size() || common == chainB.size())
        return common == chainA.size() && common < chainB.size(); // an ancestor comes first
    // The chains part below this entry, so the order of its children decides. With X before Y
    // under the root, {X, X1} and {Y} share nothing, and X is met first.
    const Entry* parent = common == 0 ? Root().get() : chainA[common - 1];
    for (const auto& child : parent->children) {
        if (child.get() == chainA[common])
            return true;
        if (child.get() == chainB[common])
            return false;
    }
    return false;
}

// Adds the entry to the list of each class it names. The entry and those already listed must be
// attached, since their order is worked out from the tree.
void IndexLocked(const std::shared_ptr<Entry>& entry)
{
    for (auto name = entry->classes.begin(); name != entry->classes.end(); ++name) {
        // find stops at the first occurrence: in the chain A, B, A the third name is found at the
        // first position, which is not name, and is skipped.
        if (std::find(entry->classes.begin(), name, *name) != name)
            continue; // a class named twice is matched once
        auto& snapshot = ClassIndex()[*name];
        auto listed = snapshot ? std::make_shared<EntryList>(*snapshot) : std::make_shared<EntryList>();
        // The lists are kept in depth-first order, so a binary search finds the place. It is
        // needed because an entry attached late under an early parent belongs in the middle, not
        // at the end.
        const auto at =
            std::upper_bound(listed->begin(), listed->end(), entry,
                             [](const std::shared_ptr<Entry>& a, const std::shared_ptr<Entry>& b) {
                                 return PrecedesLocked(a.get(), b.get());
                             });
        listed->insert(at, entry);
        snapshot = std::move(listed);
    }
}

void UnindexLocked(const std::shared_ptr<Entry>& entry)
{
    for (const std::string& className : entry->classes) {
        const auto found = ClassIndex().find(className);
        if (found == ClassIndex().end())
            continue;
        // A class named twice reaches this on its second turn, with the entry already removed.
        if (std::find(found->second->begin(), found->second->end(), entry) == found->second->end())
            continue;
        auto listed = std::make_shared<EntryList>(*found->second);
        listed->erase(std::remove(listed->begin(), listed->end(), entry), listed->end());
        if (listed->empty())
            ClassIndex().erase(found);
        else
            found->second = std::move(listed);
    }
}

} // namespace

Entry::Entry(std::vector<std::string> classChain, std::string entryName, std::string entryLocation)
    : classes(std::move(classChain)), name(std::move(entryName)), location(std::move(entryLocation)),
      entryID(nextEntryID++)
{
}

// Gives back the reference that SetEntryProperty took on each stored value.
Entry::~Entry()
{
    for (auto& property : properties)
        CFRelease(property.second);
}

// An exact match against the entry's own chain of classes. A superclass matches because
// CreateEntry's caller lists it there, not through any knowledge of the hierarchy.
bool Entry::conformsTo(const std::string& className) const
{
    return std::find(classes.begin(), classes.end(), className) != classes.end();
}

std::shared_mutex& RegistryLock()
{
    static std::shared_mutex lock;
    return lock;
}

const std::shared_ptr<Entry>& Root()
{
    // The root is born attached and published and goes through neither AttachEntry nor the class
    // index. AttachEntry and DetachEntry refuse it, so these flags stay as set here.
    static const std::shared_ptr<Entry> root = [] {
        auto entry = std::make_shared<Entry>(std::vector<std::string>{"IORegistryEntry"}, "Root", "");
        entry->attached = true;
        entry->published = true;
        entry->path = "IOService:/";
        return entry;
    }();
    return root;
}

const std::string& PathLocked(const Entry& entry)
{
    return entry.path;
}

// A class without entries gets a shared empty list rather than null, so callers can use the result
// unchecked. The root is missing from the index and is put in front here when its class is asked
// for, which costs a copy of the list.
std::shared_ptr<const EntryList> PublishedLocked(const std::string& className)
{
    static const auto none = std::make_shared<const EntryList>();
    const auto found = ClassIndex().find(className);
    const std::shared_ptr<const EntryList>& indexed = found == ClassIndex().end() ? none : found->second;
    if (!Root()->conformsTo(className))
        return indexed;
    auto items = std::make_shared<EntryList>();
    items->push_back(Root());
    items->insert(items->end(), indexed->begin(), indexed->end());
    return items;
}

void PreorderLocked(const std::shared_ptr<Entry>& entry, std::vector<std::shared_ptr<Entry>>& out)
{
    // Appends without clearing, so a caller that reuses out has to empty it first.
    out.push_back(entry);
    for (const auto& child : entry->children)
        PreorderLocked(child, out);
}

} // namespace KovixIOKit

using namespace KovixIOKit;

// ---------------------------------------------------------------------------------------------
// The C interface

io_registry_entry_t IORegistryGetRootEntry(mach_port_t)
{
    return Give(Root());
}

kern_return_t IORegistryEntryGetPath(io_registry_entry_t entry, const io_name_t plane, io_string_t path)
{
    const auto found = FindAs<Entry>(entry);
    if (!found || path == nullptr || !IsServicePlane(plane))
        return kIOReturnBadArgument;
    RegistryReading guard(RegistryLock());
    const std::string& text = PathLocked(*found);
    // An entry that has never joined the tree has no path. A detached one still reports its last
    // path.
    if (text.empty())
        return kIOReturnNotAttached;
    // The path is refused rather than cut, since a shortened one would name another entry or none.
    // The equal case is refused too, because the terminator needs a byte.
    if (text.size() >= sizeof(io_string_t))
        return kIOReturnBadArgument;
    std::memcpy(path, text.c_str(), text.size() + 1);
    return KERN_SUCCESS;
}

io_registry_entry_t IORegistryEntryFromPath(mach_port_t, const io_string_t path)
{
    if (path == nullptr)
        return IO_OBJECT_NULL;
    std::string rest(path);
    const std::string prefix = "IOService:";
    if (rest.compare(0, prefix.size(), prefix) != 0)
        return IO_OBJECT_NULL;
    rest.erase(0, prefix.size());
    std::shared_ptr<Entry> at = Root();
    RegistryReading guard(RegistryLock());
    size_t start = 0;
    // Walks "IOService:/A@1/B" as an empty step, which is skipped, then A at location 1 below the
    // root, then B below that. "IOService:/" alone has no steps and gives the root.
    while (start < rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos)
            end = rest.size();
        const std::string component = rest.substr(start, end - start);
        start = end + 1;
        if (component.empty())
            continue;
        const size_t atSign = component.find('@');
        const std::string name = component.substr(0, atSign);
        const std::string location =
            atSign == std::string::npos ? std::string() : component.substr(atSign + 1);
        std::shared_ptr<Entry> next;
        for (const auto& child : at->children) {
            // A step without "@" takes the first child of that name, whatever its location; a step
            // with one must match both.
            if (child->name == name && (atSign == std::string::npos || child->location == location)) {
                next = child;
                break;
            }
        }
        if (!next)
            return IO_OBJECT_NULL;
        at = next;
    }
    return Give(at);
}

kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name)
{
    const auto found = FindAs<Entry>(entry);
    if (!found || name == nullptr)
        return kIOReturnBadArgument;
    // A longer name is cut. The size comes from the type, as the array parameter is really a
    // pointer. Name and location are constant in an entry, so no lock is needed to read them.
    std::strncpy(name, found->name.c_str(), sizeof(io_name_t) - 1);
    name[sizeof(io_name_t) - 1] = '\0';
    return KERN_SUCCESS;
}

kern_return_t IORegistryEntryGetLocationInPlane(io_registry_entry_t entry, const io_name_t plane,
                                                io_name_t location)
{
    const auto found = FindAs<Entry>(entry);
    if (!found || location == nullptr || !IsServicePlane(plane))
        return kIOReturnBadArgument;
    if (found->location.empty())
        return kIOReturnNotFound;
    std::strncpy(location, found->location.c_str(), sizeof(io_name_t) - 1);
    location[sizeof(io_name_t) - 1] = '\0';
    return KERN_SUCCESS;
}

kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t* entryID)
{
    const auto found = FindAs<Entry>(entry);
    if (!found || entryID == nullptr)
        return kIOReturnBadArgument;
    *entryID = found->entryID;
    return KERN_SUCCESS;
}

// The parent of a detached entry is still found while that parent lives. The root has no parent
// and gives kIOReturnNoDevice.
kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const io_name_t plane,
                                            io_registry_entry_t* parent)
{
    const auto found = FindAs<Entry>(entry);
    if (!found || parent == nullptr || !IsServicePlane(plane))
        return kIOReturnBadArgument;
    std::shared_ptr<Entry> up;
    {
        RegistryReading guard(RegistryLock());
        up = found->parent.lock();
    }
    if (!up)
        return kIOReturnNoDevice;
    *parent = Give(up);
    return KERN_SUCCESS;
}

kern_return_t IORegistryEntryCreateIterator(io_registry_entry_t entry, const io_name_t plane,
                                            IOOptionBits options, io_iterator_t* iterator)
{
    const auto found = FindAs<Entry>(entry);
    if (!found || iterator == nullptr || !IsServicePlane(plane))
        return kIOReturnBadArgument;
    std::vector<std::shared_ptr<Entry>> items;
    {
        RegistryReading guard(RegistryLock());
        // Parents take priority over children. Without the recursive option the list has the
        // immediate parent alone; with it, it goes up to the topmost ancestor, nearest first.
        if (options & kIORegistryIterateParents) {
            for (auto up = found->parent.lock(); up; up = up->parent.lock()) {
                items.push_back(up);
                if (!(options & kIORegistryIterateRecursively))
                    break;
            }
        } else if (options & kIORegistryIterateRecursively) {
            PreorderLocked(found, items);
            // PreorderLocked puts the starting entry first, and the iterator must list its
            // descendants only.
            items.erase(items.begin());
        } else {
            items = found->children;
        }
    }
    *iterator = Give(std::make_shared<ListIterator>(std::move(items)));
    return KERN_SUCCESS;
}

kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const io_name_t plane,
                                              io_iterator_t* iterator)
{
    return IORegistryEntryCreateIterator(entry, plane, 0, iterator);
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef,
                                          IOOptionBits)
{
    const auto found = FindAs<Entry>(entry);
    if (!found)
        return nullptr;
    RegistryReading guard(RegistryLock());
    return CFRetain(OwnPropertyLocked(*found, KeyText(key)));
}

kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry, CFMutableDictionaryRef* properties,
                                                CFAllocatorRef allocator, IOOptionBits)
{
    const auto found = FindAs<Entry>(entry);
    if (!found || properties == nullptr)
        return kIOReturnBadArgument;
    // The dictionary retains the values and goes to the caller with one reference. Later changes
    // to the entry's properties do not show in it.
    CFMutableDictionaryRef all = CFDictionaryCreateMutable(allocator, 0, &kCFTypeDictionaryKeyCallBacks,
                                                           &kCFTypeDictionaryValueCallBacks);
    RegistryReading guard(RegistryLock());
    for (const auto& property : found->properties) {
        CFStringRef key = CFStringCreateWithCString(allocator, property.first.c_str(), kCFStringEncodingUTF8);
        CFDictionarySetValue(all, key, property.second);
        CFRelease(key);
    }
    *properties = all;
    return KERN_SUCCESS;
}

CFTypeRef IORegistryEntrySearchCFProperty(io_registry_entry_t entry, const io_name_t plane, CFStringRef key,
                                          CFAllocatorRef, IOOptionBits options)
{
    const auto found = FindAs<Entry>(entry);
    if (!found || !IsServicePlane(plane))
        return nullptr;
    const std::string_view name = KeyText(key);
    if (name.empty())
        return nullptr;
    RegistryReading guard(RegistryLock());
    // The entry's own value wins in every mode, and without the recursive option the search ends
    // with it. That makes the parents option count only together with the recursive one.
    if (CFTypeRef own = OwnPropertyLocked(*found, name))
        return CFRetain(own);
    if (!(options & kIORegistryIterateRecursively))
        return nullptr;
    if (options & kIORegistryIterateParents) {
        for (auto up = found->parent.lock(); up; up = up->parent.lock()) {
            if (CFTypeRef value = OwnPropertyLocked(*up, name))
                return CFRetain(value);
        }
        return nullptr;
    }
    CFTypeRef value = FirstBelowLocked(*found, name);
    return value != nullptr ? CFRetain(value) : nullptr;
}

boolean_t IORegistryEntryInPlane(io_registry_entry_t entry, const io_name_t plane)
{
    const auto found = FindAs<Entry>(entry);
    if (!found || !IsServicePlane(plane))
        return false;
    RegistryReading guard(RegistryLock());
    // A valid handle does not mean an attached entry: the object outlives its place in the tree
    // for as long as someone holds it.
    return found->attached;
}

// The caller owns the dictionary and normally passes it on to a matching call, which consumes that
// reference.
CFMutableDictionaryRef IOServiceMatching(const char* className)
{
    if (className == nullptr)
        return nullptr;
    CFMutableDictionaryRef matching = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, className, kCFStringEncodingUTF8);
    CFDictionarySetValue(matching, CFSTR(kIOProviderClassKey), name);
    CFRelease(name);
    return matching;
}

kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching, io_iterator_t* existing)
{
    if (matching == nullptr)
        return kIOReturnBadArgument;
    // Copied into a string because KeyText's view ends with the key, which the release of matching
    // may free.
    const std::string className(
        KeyText(static_cast<CFStringRef>(CFDictionaryGetValue(matching, CFSTR(kIOProviderClassKey)))));
    // Comes before the argument check so that the reference is consumed on refusal too.
    CFRelease(matching);
    if (className.empty() || existing == nullptr)
        return kIOReturnBadArgument;
    std::shared_ptr<const EntryList> items;
    {
        RegistryReading guard(RegistryLock());
        // No match is not an error: the caller gets an iterator over an empty list. Taking the
        // index's snapshot under the lock lets the iterator be walked later without it.
        items = PublishedLocked(className);
    }
    *existing = Give(std::make_shared<ListIterator>(std::move(items)));
    return KERN_SUCCESS;
}

io_service_t IOServiceGetMatchingService(mach_port_t masterPort, CFDictionaryRef matching)
{
    io_iterator_t iterator = IO_OBJECT_NULL;
    if (IOServiceGetMatchingServices(masterPort, matching, &iterator) != KERN_SUCCESS)
        return IO_OBJECT_NULL;
    // The entry has a reference of its own, so releasing the iterator leaves it valid. The caller
    // must release it.
    const io_service_t first = IOIteratorNext(iterator);
    IOObjectRelease(iterator);
    return first;
}

// ---------------------------------------------------------------------------------------------
// The C++ interface

namespace KovixPlatform {

namespace {

// Serializes attaches and detaches, observer calls included. It is recursive so that an observer
// can attach or detach entries from inside its callback.
std::recursive_mutex& TopologyLock()
{
    static std::recursive_mutex lock;
    return lock;
}

struct Observers
{
    std::mutex lock;
    int nextID = 1;
    std::vector<std::pair<int, RegistryObserver>> list;
};

Observers& TheObservers()
{
    static Observers observers;
    return observers;
}

void Notify(RegistryEvent event, const std::shared_ptr<Entry>& entry)
{
    // Calls go to a copy of the list, outside its lock, so an observer can add or remove
    // observers. One removed meanwhile from another thread may therefore still get this event.
    std::vector<RegistryObserver> observers;
    {
        std::lock_guard<std::mutex> guard(TheObservers().lock);
        for (const auto& observer : TheObservers().list)
            observers.push_back(observer.second);
    }
    if (observers.empty())
        return;
    // The observers borrow this handle for the length of the call. One that keeps it longer has to
    // retain it.
    const io_registry_entry_t handle = Give(entry);
    for (const auto& observer : observers)
        observer(event, handle);
    IOObjectRelease(handle);
}

} // namespace

kern_return_t UserClient::callScalarMethod(uint32_t selector, const uint64_t*, uint32_t inputCount, uint64_t*,
                                           uint32_t* outputCount)
{
    // Commands without scalars in either direction fall through to callStructMethod; a client that
    // takes or returns scalars has to override this.
    if (inputCount != 0 || (outputCount != nullptr && *outputCount != 0))
        return kIOReturnBadArgument;
    return callStructMethod(selector, nullptr, 0, nullptr, nullptr);
}

// The new entry is attached to nothing, and the caller's reference is what keeps it alive until a
// parent links it. An empty name falls back to the first class in the chain.
io_registry_entry_t CreateEntry(const std::vector<std::string>& classChain, const std::string& name,
                                const std::string& location)
{
    if (classChain.empty() || classChain.front().empty())
        return IO_OBJECT_NULL;
    return Give(std::make_shared<Entry>(classChain, name.empty() ? classChain.front() : name, location));
}

kern_return_t SetEntryProperty(io_registry_entry_t entry, const std::string& key, CFTypeRef value)
{
    const auto found = FindAs<Entry>(entry);
    if (!found || key.empty())
        return kIOReturnBadArgument;
    CFTypeRef old = nullptr;
    {
        RegistryWriting guard(RegistryLock());
        auto at = found->properties.find(key);
        if (at != found->properties.end()) {
            old = at->second;
            found->properties.erase(at);
        }
        // A null value stores nothing, which leaves the key absent. A stored value gets a
        // reference of the entry's own, so the caller keeps its reference.
        if (value != nullptr)
            found->properties[key] = CFRetain(value);
    }
    CFRelease(old);
    return KERN_SUCCESS;
}

kern_return_t SetEntryProperty(io_registry_entry_t entry, const std::string& key, const std::string& text)
{
    CFStringRef value = CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
    // Creation fails when the text is not valid UTF-8.
    if (value == nullptr)
        return kIOReturnBadArgument;
    const kern_return_t result = SetEntryProperty(entry, key, CFTypeRef(value));
    CFRelease(value);
    return result;
}

kern_return_t SetEntryNumber(io_registry_entry_t entry, const std::string& key, long long value)
{
    CFNumberRef number;
    // The value picks the stored width: 2147483647 becomes a 32-bit number, 2147483648 a 64-bit
    // one. CFNumberCreate copies the value, so pointing it at a local is fine.
    if (value >= INT32_MIN && value <= INT32_MAX) {
        const int32_t narrow = static_cast<int32_t>(value);
        number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &narrow);
    } else {
        number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value);
    }
    const kern_return_t result = SetEntryProperty(entry, key, CFTypeRef(number));
    CFRelease(number);
    return result;
}

kern_return_t SetEntryBoolean(io_registry_entry_t entry, const std::string& key, bool value)
{
    return SetEntryProperty(entry, key, CFTypeRef(value ? kCFBooleanTrue : kCFBooleanFalse));
}

kern_return_t AttachEntry(io_registry_entry_t entry, io_registry_entry_t parent)
{
    const auto child = FindAs<Entry>(entry);
    const auto up = FindAs<Entry>(parent);
    if (!child || !up || child == Root())
        return kIOReturnBadArgument;
    std::lock_guard<std::recursive_mutex> topology(TopologyLock());
    std::vector<std::shared_ptr<Entry>> joined;
    {
        RegistryWriting guard(RegistryLock());
        // Linked alone also counts: an entry that sits in a subtree not yet joined to the root
        // already has a parent.
        if (child->linked || child->attached)
            return kIOReturnBusy;
        // Refuses to hang an entry below itself. The walk also follows parent links kept after a
        // detach, so chains of parents stay free of loops and the searches along them end.
        for (auto at = up; at; at = at->parent.lock()) {
            if (at == child)
                return kIOReturnBadArgument;
        }
        child->parent = up;
        child->linked = true;
        up->children.push_back(child);
        // A subtree can be put together before it joins. Its entries get no path, event or
        // notification until an ancestor is attached to the root, which brings them all in at
        // once.
        if (!up->attached)
            return KERN_SUCCESS;
        PreorderLocked(child, joined);
        // Parents come first, so each path is its parent's and one more component.
        for (const auto& at : joined) {
            at->attached = true;
            const auto up = at->parent.lock();
            at->path = (up == Root() ? std::string("IOService:") : up->path) + "/" + Component(*at);
        }
    }
    for (const auto& at : joined) {
        bool stillIn;
        {
            RegistryWriting guard(RegistryLock());
            stillIn = at->attached;
        }
        // An observer of an earlier entry may have detached this one. Observers hear of an entry
        // before it is indexed, so they can set its properties before a class match finds it.
        if (stillIn)
            Notify(RegistryEvent::Attached, at);
    }
    RegistryWriting guard(RegistryLock());
    std::vector<std::shared_ptr<Entry>> fresh;
    for (const auto& at : joined) {
        // An observer may have detached an entry, or detached and attached it again; in the second
        // case the nested call has published it already.
        if (at->attached && !at->published) {
            at->published = true;
            IndexLocked(at);
            fresh.push_back(at);
        }
    }
    // Runs under the same exclusive hold as the indexing, so a notification being registered sees
    // the entries either in its snapshot or in its queue.
    PublishLocked(fresh, false);
    return KERN_SUCCESS;
}

kern_return_t DetachEntry(io_registry_entry_t entry)
{
    const auto target = FindAs<Entry>(entry);
    if (!target || target == Root())
        return kIOReturnBadArgument;
    std::lock_guard<std::recursive_mutex> topology(TopologyLock());
    std::vector<std::shared_ptr<Entry>> leaving;
    {
        RegistryWriting guard(RegistryLock());
        if (!target->attached)
            return kIOReturnNotAttached;
        PreorderLocked(target, leaving);
        // Reversing parents-first order puts children first: T with children A and B, and A1 below
        // A, goes from T, A, A1, B to B, A1, A, T.
        std::reverse(leaving.begin(), leaving.end());
    }
    for (const auto& at : leaving) {
        bool hear;
        {
            RegistryWriting guard(RegistryLock());
            // An observer that detaches an entry already being announced starts a nested call; the
            // flag keeps that call from announcing it a second time.
            hear = at->attached && !at->detaching;
            at->detaching = true;
        }
        if (hear)
            Notify(RegistryEvent::Detaching, at);
    }
    RegistryWriting guard(RegistryLock());
    if (!target->attached)
        return KERN_SUCCESS; // an observer took it out already
    // Observers may have added or removed entries below the target, so the subtree is collected
    // afresh.
    leaving.clear();
    PreorderLocked(target, leaving);
    std::reverse(leaving.begin(), leaving.end());
    std::vector<std::shared_ptr<Entry>> terminated;
    for (const auto& at : leaving) {
        // An entry detached by an observer during its own attach was not published yet. It gets no
        // termination notice, just as it got no arrival notice.
        if (at->published) {
            UnindexLocked(at);
            terminated.push_back(at);
        }
    }
    // Only the target is unlinked from its parent. The entries below stay linked to one another,
    // so attaching the target again brings the whole subtree back.
    for (const auto& at : leaving) {
        at->attached = false;
        at->published = false;
        at->detaching = false;
    }
    if (const auto up = target->parent.lock()) {
        auto& siblings = up->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), target), siblings.end());
    }
    // The parent link stays, so that a removed entry's parents can still be searched while
    // they live; attaching again replaces it.
    target->linked = false;
    PublishLocked(terminated, true);
    return KERN_SUCCESS;
}

bool IsEntryAttached(io_registry_entry_t entry)
{
    return IORegistryEntryInPlane(entry, kIOServicePlane);
}

// Returns a copy, as the stored path may change once the lock is released. A detached entry gives
// its last path; one that never joined gives an empty string, and so does a handle that names no
// entry.
std::string EntryPath(io_registry_entry_t entry)
{
    const auto found = FindAs<Entry>(entry);
    if (!found)
        return std::string();
    RegistryReading guard(RegistryLock());
    return PathLocked(*found);
}

// The observer hears of later events only; entries attached before are not replayed. The id counts
// up from 1 and is what RemoveRegistryObserver takes.
int AddRegistryObserver(RegistryObserver observer)
{
    std::lock_guard<std::mutex> guard(TheObservers().lock);
    const int id = TheObservers().nextID++;
    TheObservers().list.emplace_back(id, std::move(observer));
    return id;
}

void RemoveRegistryObserver(int observerID)
{
    std::lock_guard<std::mutex> guard(TheObservers().lock);
    auto& list = TheObservers().list;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [observerID](const auto& o) { return o.first == observerID; }),
               list.end());
}

kern_return_t SetUserClientFactory(io_service_t service, UserClientFactory factory)
{
    const auto found = FindAs<Entry>(service);
    if (!found)
        return kIOReturnBadArgument;
    // An empty factory is stored as null, which clears an earlier one. Whoever copied the old
    // pointer can go on using that factory after it is replaced here.
    auto shared = factory ? std::make_shared<const UserClientFactory>(std::move(factory)) : nullptr;
    RegistryWriting guard(RegistryLock());
    found->factory = std::move(shared);
    return KERN_SUCCESS;
}

kern_return_t SetSmartDevice(io_registry_entry_t entry, std::shared_ptr<SmartDevice> device)
{
    const auto found = FindAs<Entry>(entry);
    if (!found)
        return kIOReturnBadArgument;
    RegistryWriting guard(RegistryLock());
    // The entry shares ownership of the device, and a null pointer removes it.
    found->smart = std::move(device);
    return KERN_SUCCESS;
}

} // namespace KovixPlatform
