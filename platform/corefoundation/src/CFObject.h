// The value behind every CF reference: a reference count, a type and an equality test.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>

struct __CFObject
{
    explicit __CFObject(CFTypeID type, bool immortal = false) : typeID(type), immortal(immortal) {}
    virtual ~__CFObject() = default;
    __CFObject(const __CFObject&) = delete;
    __CFObject& operator=(const __CFObject&) = delete;

    // Called only with another object of the same type.
    virtual bool equals(const __CFObject& other) const { return this == &other; }

    std::atomic<CFIndex> references{1};
    const CFTypeID typeID;
    // Constants (CFSTR, the booleans, UUID constants) ignore retain and release.
    const bool immortal;
};

namespace KovixCF {

enum : CFTypeID
{
    StringType = 7,
    DictionaryType = 18,
    DataType = 20,
    BooleanType = 21,
    NumberType = 22,
    UUIDType = 29,
    RunLoopType = 43,
    RunLoopSourceType = 44,
};

inline const __CFObject* Object(CFTypeRef value)
{
    return static_cast<const __CFObject*>(value);
}

} // namespace KovixCF
