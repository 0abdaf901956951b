/*
 * Implements the reference-counted root object, a table of classes by name, and the string, number
 * and dictionary values. Each OSDefineMetaClassAndStructors line creates a static metaclass whose
 * constructor enters it in the table, where allocClassWithName finds it. Casts walk the superclass
 * chain instead and need no lock. New objects belong to their creator with one reference; the last
 * release calls free(), which passes up through the overrides to the delete in OSObject.
 */
#include <cstring>
#include <libkern/c++/OSContainers.h>
#include <map>
#include <mutex>
#include <string>

namespace {

struct MetaClassTable
{
    std::mutex lock;
    std::map<std::string, const OSMetaClass*> byName;
};

// Built on first use: metaclasses register during static initialisation, in any order.
MetaClassTable& metaClasses()
{
    static MetaClassTable table;
    return table;
}

} // namespace

OSMetaClass::OSMetaClass(const char* className, const OSMetaClass* superClass, Allocator allocator)
    : className_(className), superClass_(superClass), allocator_(allocator)
{
    MetaClassTable& table = metaClasses();
    std::lock_guard<std::mutex> guard(table.lock);
    // A later class with the same name replaces the earlier entry. className_ keeps the pointer
    // itself, so the text must outlive the metaclass; the macro passes a literal.
    table.byName[className] = this;
}

OSObject* OSMetaClass::alloc() const
{
    // OSObject itself has no allocator and so gives null.
    return allocator_ ? allocator_() : nullptr;
}

bool OSMetaClass::isSubclassOf(const OSMetaClass* other) const
{
    // The walk starts at the class itself, so a class counts as its own subclass.
    for (const OSMetaClass* meta = this; meta; meta = meta->superClass_) {
        if (meta == other)
            return true;
    }
    return false;
}

const OSMetaClass* OSMetaClass::getMetaClassWithName(const char* className)
{
    if (!className)
        return nullptr;
    MetaClassTable& table = metaClasses();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.byName.find(className);
    return found == table.byName.end() ? nullptr : found->second;
}

OSObject* OSMetaClass::allocClassWithName(const char* className)
{
    // The table lock is already released here, so a constructor may look up classes too.
    const OSMetaClass* meta = getMetaClassWithName(className);
    return meta ? meta->alloc() : nullptr;
}

OSObject* OSMetaClass::safeMetaCast(const OSObject* object, const OSMetaClass* toMeta)
{
    if (!object || !toMeta || !object->getMetaClass()->isSubclassOf(toMeta))
        return nullptr;
    return const_cast<OSObject*>(object);
}

// OSObject is the root: no superclass and no allocator.
OSMetaClass OSObject::gMetaClass("OSObject", nullptr, nullptr);
const OSMetaClass* const OSObject::metaClass = &OSObject::gMetaClass;

OSObject::OSObject() = default;
OSObject::~OSObject() = default;

const OSMetaClass* OSObject::getMetaClass() const
{
    return &gMetaClass;
}

bool OSObject::init()
{
    return true;
}

void OSObject::retain() const
{
    // Relaxed order is enough because the caller already holds a reference that keeps the object
    // alive.
    retainCount_.fetch_add(1, std::memory_order_relaxed);
}

void OSObject::release() const
{
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // The acquire-release order makes other holders' earlier writes visible to the thread that
    // frees.
    if (retainCount_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        const_cast<OSObject*>(this)->free();
}

int OSObject::getRetainCount() const
{
    return retainCount_.load(std::memory_order_relaxed);
}

void OSObject::free()
{
    // Overrides call this last, since no member may be touched afterwards.
    delete this;
}

OSDefineMetaClassAndStructors(OSString, OSObject)

OSString* OSString::withCString(const char* text)
{
    OSString* string = new OSString;
    // Null text becomes an empty string, so getCStringNoCopy does not depend on the input.
    string->text_ = text ? text : "";
    return string;
}

bool OSString::isEqualTo(const char* text) const
{
    return text && text_ == text;
}

OSDefineMetaClassAndStructors(OSNumber, OSObject)

OSNumber* OSNumber::withNumber(UInt64 value, unsigned int numberOfBits)
{
    OSNumber* number = new OSNumber;
    // Widths of 0 or above 64 are taken as 64.
    number->bits_ = numberOfBits == 0 || numberOfBits > 64 ? 64 : numberOfBits;
    // Bits above the width are dropped: 0x1FF with 8 bits gives 0x1FF & 0xFF = 0xFF. Width 64
    // skips the mask because shifting a 64-bit value by 64 is undefined.
    number->value_ = number->bits_ == 64 ? value : value & ((UInt64(1) << number->bits_) - 1);
    return number;
}

OSDefineMetaClassAndStructors(OSDictionary, OSObject)

OSDictionary* OSDictionary::withCapacity(unsigned int)
{
    return new OSDictionary;
}

bool OSDictionary::setObject(const char* key, OSObject* object)
{
    if (!key || !object)
        return false;
    // Retained before the old value is released, so storing the same object again cannot free it.
    object->retain();
    OSObject* previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A new key yields a null slot, which leaves nothing to release below.
        OSObject*& slot = objects_[key];
        previous = slot;
        slot = object;
    }
    // Done outside the lock, because the last release runs free(), which could call back into this
    // dictionary.
    if (previous)
        previous->release();
    return true;
}

void OSDictionary::removeObject(const char* key)
{
    OSObject* previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = objects_.find(key ? key : "");
        if (found == objects_.end())
            return;
        previous = found->second;
        objects_.erase(found);
    }
    // Also outside the lock, for the same reason as in setObject.
    previous->release();
}

OSObject* OSDictionary::getObject(const char* key) const
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = objects_.find(key ? key : "");
    return found == objects_.end() ? nullptr : found->second;
}

std::vector<std::string> OSDictionary::copyKeys() const
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> keys;
    keys.reserve(objects_.size());
    // The map is sorted, so the keys come out in order.
    for (const auto& entry : objects_)
        keys.push_back(entry.first);
    return keys;
}

void OSDictionary::free()
{
    // Runs without the lock: the last reference is gone, so no other holder can be using the map.
    for (auto& entry : objects_)
        entry.second->release();
    objects_.clear();
    OSObject::free();
}
