// A node of the kernel's registry in the IOService plane: properties and one provider.
#pragma once

#include <IOKit/IOKernelTypes.h>
#include <libkern/c++/OSContainers.h>
#include <mutex>
#include <string>
#include <vector>

struct IORegistryPlane;
extern const IORegistryPlane* gIOServicePlane;

class IORegistryEntry : public OSObject
{
    OSDeclareDefaultStructors(IORegistryEntry)

public:
    virtual bool init(OSDictionary* dictionary = nullptr);
    // No reference is handed out.
    virtual OSObject* getProperty(const char* key) const;
    virtual bool setProperty(const char* key, OSObject* object);
    bool setProperty(const char* key, const char* text);
    bool setProperty(const char* key, UInt64 value, unsigned int numberOfBits);
    // The keys of the properties set now, in key order.
    std::vector<std::string> copyPropertyKeys() const;
    // The provider in the plane (no reference handed out), or null.
    virtual IORegistryEntry* getParentEntry(const IORegistryPlane* plane) const;
    // Copies of the child list, each entry retained: the caller releases them.
    std::vector<IORegistryEntry*> copyChildEntries() const;

    // Attaching retains the child for the parent; detaching gives that reference back.
    virtual bool attach(IORegistryEntry* parent);
    virtual void detach(IORegistryEntry* parent);

protected:
    void free() override;

private:
    OSDictionary* properties_ = nullptr;
    mutable std::mutex treeLock_;
    IORegistryEntry* parent_ = nullptr;
    std::vector<IORegistryEntry*> children_;
};
