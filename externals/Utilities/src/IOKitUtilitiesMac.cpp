/*
 * Finds named properties of I/O Registry entries in the IOService plane and turns them into plain
 * values. The property getters all end in GetServiceTypeRefProperty, which runs the search and
 * hands back a Core Foundation object that must be released. Number getters reach it through
 * ReadNumber, which releases the object itself, while string getters pass that duty on to their
 * caller. The SMART helpers use the same getters to test entries while they walk down the tree. No
 * state is kept between calls, so they can come in any order.
 */
#include "IOKitUtilitiesMac.h"

#include <cstdlib>
#include <cstring>

#include "VuAssert.h"

namespace Kovix {

static const char SourceFile[] = "externals/Utilities/src/IOKitUtilitiesMac";

// The parents flag only turns the direction of a recursive search upward, so the ancestor search
// needs both bits. With neither bit the search looks at the given entry alone.
enum
{
    SearchEntryOnly = 0,
    SearchDescendants = kIORegistryIterateRecursively,
    SearchAncestors = kIORegistryIterateRecursively | kIORegistryIterateParents
};

// The nearest source wins: a value on the entry itself hides one below it, and a value below hides
// one above. The answer can be of any Core Foundation type, so callers must check the type before
// using it as a number, data or string.
CFTypeRef MacUtilities::GetServiceTypeRefProperty(io_registry_entry_t service,
                                                  const std::string& propertyName, bool recursive)
{
    VU_ASSERT(!propertyName.empty(), SourceFile, 24,
              "***Error:GetServiceTypeRefProperty : invalid property name");
    CFStringRef name =
        CFStringCreateWithCString(kCFAllocatorDefault, propertyName.c_str(), kCFStringEncodingMacRoman);
    if (!VuCheck(name != nullptr, "name != NULL", SourceFile, 29,
                 "***Error:GetServiceTypeRefProperty : Cannot create CFStringRef name"))
        std::abort();
    // This pass runs for both kinds of call; without `recursive` it is the only one.
    CFTypeRef value =
        IORegistryEntrySearchCFProperty(service, kIOServicePlane, name, kCFAllocatorDefault, SearchEntryOnly);
    if (value == nullptr && recursive)
        value = IORegistryEntrySearchCFProperty(service, kIOServicePlane, name, kCFAllocatorDefault,
                                                SearchDescendants);
    // Reached only when neither the entry nor its descendants have the property, for example an id
    // that is published by the device node above a driver instance.
    if (value == nullptr && recursive)
        value = IORegistryEntrySearchCFProperty(service, kIOServicePlane, name, kCFAllocatorDefault,
                                                SearchAncestors);
    // The name is owned here and is needed by all three searches, so it goes only after the last
    // one. The value has a reference of its own and stays valid.
    CFRelease(name);
    return value;
}

CFTypeRef MacUtilities::GetServiceStringRef(io_registry_entry_t service, const std::string& propertyName,
                                            bool recursive)
{
    // The type is not checked here, so the answer may be something other than a string.
    return GetServiceTypeRefProperty(service, propertyName, recursive);
}

// Reads a number or boolean property at the width of T; false when missing or of another type.
template <typename T>
static bool ReadNumber(io_registry_entry_t service, const std::string& propertyName, bool recursive, T& value)
{
    // T has to be a 4-byte or 8-byte integer, because the number is stored at one of these two
    // widths; a narrower T would be written past its end.
    CFTypeRef property = MacUtilities::GetServiceTypeRefProperty(service, propertyName, recursive);
    if (property == nullptr)
        return false;
    bool read = false;
    if (CFGetTypeID(property) == CFNumberGetTypeID()) {
        // A number that does not fit the width is still present: it reads cut to the width
        // (the call then answers false but has stored the converted value).
        CFNumberGetValue(static_cast<CFNumberRef>(property),
                         sizeof(T) == 8 ? kCFNumberSInt64Type : kCFNumberSInt32Type, &value);
        read = true;
    } else if (CFGetTypeID(property) == CFBooleanGetTypeID()) {
        value = CFBooleanGetValue(static_cast<CFBooleanRef>(property)) ? 1 : 0;
        read = true;
    }
    // Every path with a property in hand comes through here, including the one for an unsupported
    // type, so callers of this function have nothing to release.
    CFRelease(property);
    return read;
}

// A property that really holds -1 looks the same as a missing one.
int32_t MacUtilities::GetServiceIntProperty(io_registry_entry_t service, const std::string& propertyName,
                                            bool recursive)
{
    int32_t value = -1;
    if (!ReadNumber(service, propertyName, recursive, value))
        return -1;
    return value;
}

int64_t MacUtilities::GetServiceInt64Property(io_registry_entry_t service, const std::string& propertyName,
                                              bool recursive)
{
    int64_t value = -1;
    if (!ReadNumber(service, propertyName, recursive, value))
        return -1;
    return value;
}

uint16_t MacUtilities::GetServiceShortFromDataProperty(io_registry_entry_t service,
                                                       const std::string& propertyName, bool recursive)
{
    CFTypeRef property = GetServiceTypeRefProperty(service, propertyName, recursive);
    if (property == nullptr)
        return 0xFFFF;
    // This value survives when the property is not data or is shorter than three bytes, so both
    // cases look like a missing property.
    uint16_t value = 0xFFFF;
    if (CFGetTypeID(property) == CFDataGetTypeID()) {
        CFDataRef data = static_cast<CFDataRef>(property);
        // Two bytes are copied but three are required: a property of exactly two bytes answers
        // 0xFFFF. On a little-endian machine the bytes 34 12 00 give 0x1234.
        if (CFDataGetLength(data) >= 3)
            std::memcpy(&value, CFDataGetBytePtr(data), sizeof(value));
    }
    CFRelease(property);
    return value;
}

// A 32-bit number property cut to 16 bits; 0xFFFF when missing.
static uint16_t GetShortId(io_registry_entry_t service, const char* propertyName, bool recursive)
{
    // The value is read at 32 bits, a width ReadNumber supports, and narrowed afterwards: 0x12345
    // becomes 0x2345. A stored 0xFFFF can't be told from a missing property.
    int32_t value = 0;
    if (!ReadNumber(service, propertyName, recursive, value))
        return 0xFFFF;
    return static_cast<uint16_t>(value);
}

// A 64-bit number property; 0 when missing.
static int64_t GetLongId(io_registry_entry_t service, const char* propertyName, bool recursive)
{
    // The bits are kept as they are, so an identifier with its top bit set comes back as a
    // negative number.
    int64_t value = 0;
    if (!ReadNumber(service, propertyName, recursive, value))
        return 0;
    return value;
}

uint16_t MacUtilities::GetUSBVendorID(io_registry_entry_t service, bool recursive)
{
    return GetShortId(service, "idVendor", recursive);
}

uint16_t MacUtilities::GetUSBProductID(io_registry_entry_t service, bool recursive)
{
    return GetShortId(service, "idProduct", recursive);
}

uint16_t MacUtilities::GetFWVendorID(io_registry_entry_t service, bool recursive)
{
    return GetShortId(service, "Vendor_ID", recursive);
}

uint16_t MacUtilities::GetFWProductID(io_registry_entry_t service, bool recursive)
{
    return GetShortId(service, "Unit_Spec_ID", recursive);
}

uint16_t MacUtilities::GetThunderboltVendorID(io_registry_entry_t service, bool recursive)
{
    return GetShortId(service, "Device Vendor ID", recursive);
}

uint16_t MacUtilities::GetThunderboltProductID(io_registry_entry_t service, bool recursive)
{
    return GetShortId(service, "Device Model ID", recursive);
}

int64_t MacUtilities::GetFWGuid(io_registry_entry_t service, bool recursive)
{
    return GetLongId(service, "GUID", recursive);
}

int64_t MacUtilities::GetThunderboltUID(io_registry_entry_t service, bool recursive)
{
    return GetLongId(service, "UID", recursive);
}

int32_t MacUtilities::GetUSBVersion(io_registry_entry_t service, bool recursive)
{
    int32_t value = -1;
    // Each key gets the full search before the next is tried. With `recursive`, a "Device Speed"
    // on a far ancestor therefore wins over a "USBSpeed" on the entry itself. A key whose value is
    // neither number nor boolean also falls through.
    if (ReadNumber(service, "Device Speed", recursive, value))
        return value;
    if (ReadNumber(service, "USBSpeed", recursive, value))
        return value;
    return -1;
}

// The cast does not check the type. GetStringFromCFString does, so a property of another type ends
// there as an empty string.
static CFStringRef GetString(io_registry_entry_t service, const char* propertyName, bool recursive)
{
    return static_cast<CFStringRef>(
        MacUtilities::GetServiceTypeRefProperty(service, propertyName, recursive));
}

CFStringRef MacUtilities::GetBSDName(io_registry_entry_t service, bool recursive)
{
    return GetString(service, "BSD Name", recursive);
}

CFStringRef MacUtilities::GetPCIPath(io_registry_entry_t service, bool recursive)
{
    return GetString(service, "PCI Path", recursive);
}

CFStringRef MacUtilities::GetUSBSerialNumber(io_registry_entry_t service, bool recursive)
{
    return GetString(service, "USB Serial Number", recursive);
}

CFStringRef MacUtilities::GetUSBProductName(io_registry_entry_t service, bool recursive)
{
    return GetString(service, "USB Product Name", recursive);
}

CFStringRef MacUtilities::GetFWProductName(io_registry_entry_t service, bool recursive)
{
    return GetString(service, "FireWire Product Name", recursive);
}

CFStringRef MacUtilities::GetFWVendorName(io_registry_entry_t service, bool recursive)
{
    return GetString(service, "FireWire Vendor Name", recursive);
}

CFStringRef MacUtilities::GetThunderboltProductName(io_registry_entry_t service, bool recursive)
{
    return GetString(service, "Device Model Name", recursive);
}

CFStringRef MacUtilities::GetThunderboltVendorName(io_registry_entry_t service, bool recursive)
{
    return GetString(service, "Device Vendor Name", recursive);
}

// Null ends the process here, while the string getters answer null for a missing property, so
// callers must test for null first. The reference stays with the caller.
std::string MacUtilities::GetStringFromCFString(CFStringRef str)
{
    if (!VuCheck(str != nullptr, "str != NULL", SourceFile, 499,
                 "***Error:GetStringFromCFString : CFStringRef str is NULL"))
        std::abort();
    // A property that is not a string converts to nothing rather than being misread.
    if (CFGetTypeID(str) != CFStringGetTypeID())
        return std::string();
    // The terminating zero takes one byte, which leaves 511 for the text.
    char buffer[512];
    if (!CFStringGetCString(str, buffer, sizeof(buffer), CFStringGetSystemEncoding()))
        return std::string();
    return std::string(buffer);
}

// True and the number 1 both pass, and a missing property reads as -1 and fails. The search stays
// on the entry, otherwise a parent would count as capable because of its child.
static bool IsSmartCapable(io_service_t service)
{
    return MacUtilities::GetServiceIntProperty(service, "SMART Capable", false) == 1;
}

io_service_t MacUtilities::SmartCapableService(io_service_t service)
{
    if (IsSmartCapable(service)) {
        // SmartCapableChild answers with a reference the caller owns; retaining here gives this
        // path the same rule.
        IOObjectRetain(service);
        return service;
    }
    return SmartCapableChild(service);
}

io_service_t MacUtilities::SmartCapableChild(io_service_t service)
{
    io_iterator_t children = 0;
    if (IORegistryEntryGetChildIterator(service, kIOServicePlane, &children) != KERN_SUCCESS)
        return 0;
    io_service_t found = 0;
    io_service_t child;
    // `found` is tested first, so no further child is fetched, and its reference lost, once a
    // deeper call has succeeded.
    while (found == 0 && (child = IOIteratorNext(children)) != 0) {
        if (IsSmartCapable(child)) {
            // The reference from the iterator passes to the caller, so the break must skip the
            // release below.
            found = child;
            break;
        }
        found = SmartCapableChild(child);
        // A match found deeper holds its own reference and is not affected by releasing this
        // child.
        IOObjectRelease(child);
    }
    IOObjectRelease(children);
    return found;
}

} // namespace Kovix
