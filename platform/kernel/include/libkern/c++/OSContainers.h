// The property values the kernel side reads: strings, numbers and dictionaries of them.
#pragma once

#include <libkern/c++/OSObject.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class OSString : public OSObject
{
    OSDeclareDefaultStructors(OSString)

public:
    static OSString* withCString(const char* text);
    const char* getCStringNoCopy() const { return text_.c_str(); }
    unsigned int getLength() const { return static_cast<unsigned int>(text_.size()); }
    bool isEqualTo(const char* text) const;

private:
    std::string text_;
};

class OSNumber : public OSObject
{
    OSDeclareDefaultStructors(OSNumber)

public:
    static OSNumber* withNumber(UInt64 value, unsigned int numberOfBits);
    UInt8 unsigned8BitValue() const { return static_cast<UInt8>(value_); }
    UInt16 unsigned16BitValue() const { return static_cast<UInt16>(value_); }
    UInt32 unsigned32BitValue() const { return static_cast<UInt32>(value_); }
    UInt64 unsigned64BitValue() const { return value_; }
    unsigned int numberOfBits() const { return bits_; }

private:
    UInt64 value_ = 0;
    unsigned int bits_ = 64;
};

class OSDictionary : public OSObject
{
    OSDeclareDefaultStructors(OSDictionary)

public:
    static OSDictionary* withCapacity(unsigned int capacity);
    // The dictionary keeps its own reference to the object.
    bool setObject(const char* key, OSObject* object);
    void removeObject(const char* key);
    // No reference is handed out: the object lives while the dictionary holds it.
    OSObject* getObject(const char* key) const;
    // The keys, in key order.
    std::vector<std::string> copyKeys() const;

protected:
    void free() override;

private:
    mutable std::mutex lock_;
    std::map<std::string, OSObject*> objects_;
};
