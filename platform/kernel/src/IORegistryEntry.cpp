/*
 * Keeps a tree of reference-counted entries, each with a property dictionary. attach records the
 * parent in the child and adds the child, with one reference, to the parent's list; detach undoes
 * both. Each entry's treeLock_ guards its own parent_ and children_, and the two locks are taken
 * one after the other, not nested, so parent and child cannot deadlock.
 */
#include <IOKit/IORegistryEntry.h>
#include <algorithm>

struct IORegistryPlane
{
    const char* name;
};

static const IORegistryPlane serviceplane{"IOService"};
const IORegistryPlane* gIOServicePlane = &serviceplane;

OSDefineMetaClassAndStructors(IORegistryEntry, OSObject)

bool IORegistryEntry::init(OSDictionary* dictionary)
{
    if (!OSObject::init())
        return false;
    // The caller's dictionary is shared, not copied, so later changes to it show up here.
    if (dictionary) {
        dictionary->retain();
        properties_ = dictionary;
    } else {
        properties_ = OSDictionary::withCapacity(8);
    }
    return true;
}

OSObject* IORegistryEntry::getProperty(const char* key) const
{
    return properties_ ? properties_->getObject(key) : nullptr;
}

bool IORegistryEntry::setProperty(const char* key, OSObject* object)
{
    return properties_ && properties_->setObject(key, object);
}

bool IORegistryEntry::setProperty(const char* key, const char* text)
{
    OSString* string = OSString::withCString(text);
    bool done = setProperty(key, string);
    // Drops the creation reference; the dictionary holds its own if the set succeeded.
    string->release();
    return done;
}

bool IORegistryEntry::setProperty(const char* key, UInt64 value, unsigned int numberOfBits)
{
    OSNumber* number = OSNumber::withNumber(value, numberOfBits);
    bool done = setProperty(key, number);
    number->release();
    return done;
}

std::vector<std::string> IORegistryEntry::copyPropertyKeys() const
{
    return properties_ ? properties_->copyKeys() : std::vector<std::string>();
}

IORegistryEntry* IORegistryEntry::getParentEntry(const IORegistryPlane* plane) const
{
    if (plane != gIOServicePlane)
        return nullptr;
    std::lock_guard<std::mutex> guard(treeLock_);
    return parent_;
}

std::vector<IORegistryEntry*> IORegistryEntry::copyChildEntries() const
{
    std::lock_guard<std::mutex> guard(treeLock_);
    // Retained under the lock so a concurrent detach cannot free a child first; the caller
    // releases each one.
    for (IORegistryEntry* child : children_)
        child->retain();
    return children_;
}

bool IORegistryEntry::attach(IORegistryEntry* parent)
{
    if (!parent || parent == this)
        return false;
    {
        std::lock_guard<std::mutex> guard(treeLock_);
        // Repeating an attach to the same parent succeeds without a second reference or list
        // entry.
        if (parent_)
            return parent_ == parent;
        parent_ = parent;
    }
    // The parent keeps the child, and the child knows the parent without a reference: a
    // parent outlives its attached children.
    retain();
    std::lock_guard<std::mutex> guard(parent->treeLock_);
    parent->children_.push_back(this);
    return true;
}

void IORegistryEntry::detach(IORegistryEntry* parent)
{
    {
        std::lock_guard<std::mutex> guard(treeLock_);
        // A repeated detach stops here, so the reference is dropped once.
        if (!parent || parent_ != parent)
            return;
        parent_ = nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(parent->treeLock_);
        auto& siblings = parent->children_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
    // Must come last: it drops the reference attach took and may free this entry.
    release();
}

void IORegistryEntry::free()
{
    if (properties_)
        properties_->release();
    properties_ = nullptr;
    OSObject::free();
}
