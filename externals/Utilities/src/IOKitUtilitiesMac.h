// Registry property helpers over the IOService plane: one search rule for a named property and
// typed getters that answer a fixed sentinel when the property is missing.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <cstdint>
#include <string>

namespace Kovix {

class MacUtilities
{
public:
    // The entry itself; with `recursive`, then its descendants, then its ancestors.
    // The caller releases the answer; null when missing.
    static CFTypeRef GetServiceTypeRefProperty(io_registry_entry_t service, const std::string& propertyName,
                                               bool recursive);
    static CFTypeRef GetServiceStringRef(io_registry_entry_t service, const std::string& propertyName,
                                         bool recursive);
    // Booleans read as 1 or 0; missing: -1.
    static int32_t GetServiceIntProperty(io_registry_entry_t service, const std::string& propertyName,
                                         bool recursive);
    static int64_t GetServiceInt64Property(io_registry_entry_t service, const std::string& propertyName,
                                           bool recursive);
    // First two bytes of a data property of at least 3 bytes, in machine order; else 0xFFFF.
    static uint16_t GetServiceShortFromDataProperty(io_registry_entry_t service,
                                                    const std::string& propertyName, bool recursive);

    // Ids cut to 16 bits; missing: 0xFFFF.
    static uint16_t GetUSBVendorID(io_registry_entry_t service, bool recursive);
    static uint16_t GetUSBProductID(io_registry_entry_t service, bool recursive);
    static uint16_t GetFWVendorID(io_registry_entry_t service, bool recursive);
    static uint16_t GetFWProductID(io_registry_entry_t service, bool recursive);
    static uint16_t GetThunderboltVendorID(io_registry_entry_t service, bool recursive);
    static uint16_t GetThunderboltProductID(io_registry_entry_t service, bool recursive);
    // Missing: 0.
    static int64_t GetFWGuid(io_registry_entry_t service, bool recursive);
    static int64_t GetThunderboltUID(io_registry_entry_t service, bool recursive);
    // "Device Speed", else "USBSpeed"; missing: -1.
    static int32_t GetUSBVersion(io_registry_entry_t service, bool recursive);

    // String properties; the caller releases them; null when missing.
    static CFStringRef GetBSDName(io_registry_entry_t service, bool recursive);
    static CFStringRef GetPCIPath(io_registry_entry_t service, bool recursive);
    static CFStringRef GetUSBSerialNumber(io_registry_entry_t service, bool recursive);
    static CFStringRef GetUSBProductName(io_registry_entry_t service, bool recursive);
    static CFStringRef GetFWProductName(io_registry_entry_t service, bool recursive);
    static CFStringRef GetFWVendorName(io_registry_entry_t service, bool recursive);
    static CFStringRef GetThunderboltProductName(io_registry_entry_t service, bool recursive);
    static CFStringRef GetThunderboltVendorName(io_registry_entry_t service, bool recursive);

    // System encoding into 512 bytes; empty when it does not fit or cannot be converted.
    static std::string GetStringFromCFString(CFStringRef str);

    // The service itself, or the first SMART-capable entry below it, depth first; 0 when none.
    // The answer belongs to the caller, who releases it (the service itself is retained for it).
    static io_service_t SmartCapableService(io_service_t service);
    static io_service_t SmartCapableChild(io_service_t service);
};

} // namespace Kovix
