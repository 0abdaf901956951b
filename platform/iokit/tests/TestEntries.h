// Small helpers for building registry fixtures in tests.
#pragma once

#include <KovixPlatform/Registry.h>

#include <string>
#include <utility>
#include <vector>

// Holds one reference to an io_object_t and gives it back.
class Held
{
public:
    // Takes over the caller's reference without retaining, so the same handle must not be released
    // elsewhere for that reference.
    explicit Held(io_object_t object = IO_OBJECT_NULL) : object(object) {}
    ~Held() { reset(); }
    Held(Held&& other) noexcept : object(std::exchange(other.object, IO_OBJECT_NULL)) {}
    // Gives back the reference held so far before taking the other's. Declaring the moves also
    // rules out copies, which would release one reference twice.
    Held& operator=(Held&& other) noexcept
    {
        reset();
        object = std::exchange(other.object, IO_OBJECT_NULL);
        return *this;
    }
    void reset()
    {
        if (object != IO_OBJECT_NULL)
            IOObjectRelease(object);
        object = IO_OBJECT_NULL;
    }
    io_object_t get() const { return object; }
    // Lets a Held be passed straight to registry calls; ownership stays here.
    operator io_object_t() const { return object; }

private:
    io_object_t object;
};

inline Held MakeEntry(const std::vector<std::string>& classes, io_registry_entry_t parent,
                      const std::string& name = {}, const std::string& location = {})
{
    Held entry(KovixPlatform::CreateEntry(classes, name, location));
    // Without a parent the entry stays detached, ready to be built up first and attached later.
    if (parent != IO_OBJECT_NULL)
        KovixPlatform::AttachEntry(entry, parent);
    return entry;
}

inline std::string NameOf(io_registry_entry_t entry)
{
    io_name_t name = "";
    IORegistryEntryGetName(entry, name);
    return name;
}

inline std::string TextProperty(CFTypeRef value)
{
    char buffer[256] = "";
    if (CFGetTypeID(value) != CFStringGetTypeID() ||
        !CFStringGetCString(static_cast<CFStringRef>(value), buffer, sizeof buffer, kCFStringEncodingUTF8))
        return "<none>";
    return buffer;
}
