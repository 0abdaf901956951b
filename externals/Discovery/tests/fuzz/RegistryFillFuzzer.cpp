// The fill functions over registry entries whose properties have any type, length and value:
// every property discovery reads may be missing, of another type or too long.
#include <CoreFoundation/CoreFoundation.h>
#include <KovixPlatform/Registry.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "VuApplication.h"
#include "VuDeviceDiskObject.h"
#include "VuDeviceDiskProvider.h"
#include "VuDisk.h"
#include "VuLogger.h"
#include "VuVolumePartitionObject.h"
#include "VuVolumePartitionProvider.h"

using namespace Kovix;

namespace {

// The two places that pick a key take a byte modulo 23, the length of this list. They must change
// with it: a shorter list would be read past its end, and a key added at the end would never be
// picked. Reordering changes what stored inputs mean.
const char* const Keys[] = {"USB Serial Number",
                            "idVendor",
                            "idProduct",
                            "USB Product Name",
                            "Device Speed",
                            "USBSpeed",
                            "GUID",
                            "Vendor_ID",
                            "Unit_Spec_ID",
                            "FireWire Product Name",
                            "FireWire Vendor Name",
                            "UID",
                            "Device Vendor ID",
                            "Device Model ID",
                            "Device Model Name",
                            "Device Vendor Name",
                            "Whole",
                            "BSD Name",
                            "Size",
                            "Preferred Block Size",
                            "Device Characteristics",
                            "Product Name",
                            "Vendor Name"};

// Reads the fuzzer's bytes front to back without copying them. Past the end byte() gives 0 and
// stays put, so a value begun near the end is still completed.
class Input
{
public:
    Input(const uint8_t* data, size_t size) : _data(data), _size(size) {}
    bool empty() const { return _at >= _size; }
    uint8_t byte() { return empty() ? 0 : _data[_at++]; }
    // The first byte is the highest: with only 01 02 left the result is 0x0102000000000000.
    uint64_t number()
    {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i)
            value = value << 8 | byte();
        return value;
    }
    // Two bytes give a length from 0 to 1023; 128 in the scaled byte and 0 in the other make 512.
    // Characters missing from the input become 'x', so a few bytes are enough for a long text.
    std::string text()
    {
        // Lengths around the 512-byte conversion buffer matter most.
        size_t length = byte() * 4u + byte() % 4u;
        std::string out;
        for (size_t i = 0; i < length; ++i)
            out.push_back(static_cast<char>(empty() ? 'x' : byte()));
        return out;
    }

private:
    const uint8_t* _data;
    size_t _size;
    size_t _at = 0;
};

// Turns the next bytes into one property value: the first byte picks one of six kinds, the
// following ones the content. The caller releases the result. Once the input is used up, kind and
// length both read as 0, so a key byte at the very end gets an empty text.
CFTypeRef Value(Input& input, int depth)
{
    switch (input.byte() % 6) {
    case 0: {
        // A zero byte inside the text ends the string here, while the data case below keeps it.
        const std::string text = input.text();
        return CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
    }
    case 1: {
        const int32_t value = static_cast<int32_t>(input.number());
        return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value);
    }
    case 2: {
        const int64_t value = static_cast<int64_t>(input.number());
        return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value);
    }
    case 3:
        // The boolean constants are shared, so the retain balances the caller's release.
        return CFRetain(input.byte() & 1 ? kCFBooleanTrue : kCFBooleanFalse);
    case 4: {
        const std::string bytes = input.text();
        return CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                            static_cast<CFIndex>(bytes.size()));
    }
    default: {
        CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(
            kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        // Dictionaries at depth 0 and 1 take up to two entries and one at depth 2 stays empty,
        // which bounds the recursion. A key drawn twice keeps the later value.
        for (int i = 0; depth < 2 && i < 2 && !input.empty(); ++i) {
            CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, Keys[input.byte() % 23],
                                                        kCFStringEncodingUTF8);
            CFTypeRef value = Value(input, depth + 1);
            CFDictionarySetValue(dictionary, key, value);
            CFRelease(value);
            CFRelease(key);
        }
        return dictionary;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Set up once, on the first input, and shared by the later ones.
    static VuApplication* application = [] {
        auto* app = new VuApplication({"registry-fill-fuzzer"});
        app->start();
        app->logger()->setType(VuLoggerType(0), "");
        // The fill functions print every object they build.
        freopen("/dev/null", "w", stdout);
        return app;
    }();
    (void)application;

    Input input(data, size);
    io_registry_entry_t parent = KovixPlatform::CreateEntry({"FuzzParent", "IOService"});
    io_registry_entry_t entry = KovixPlatform::CreateEntry({"FuzzEntry", "IOService"});
    KovixPlatform::AttachEntry(entry, parent);
    while (!input.empty()) {
        const uint8_t choice = input.byte();
        CFTypeRef value = Value(input, 0);
        // The top bit picks the parent or the entry, and the whole byte picks the key: 0x80 is
        // 128, and 128 % 23 is 13, so the parent gets Device Model ID.
        KovixPlatform::SetEntryProperty(choice & 0x80 ? parent : entry, Keys[choice % 23], value);
        CFRelease(value);
    }

    // The list is complete before the loop starts, so all three functions have run on the entry
    // before the first object is released. Null means there is nothing to release.
    for (VuDeviceDiskObject* device : {fillMacDeviceUSBObject(entry), fillMacDeviceFWObject(entry),
                                       fillMacDeviceToRemovedTDBObject(entry)})
        if (device != nullptr)
            device->release();
    if (VuDisk* disk = fillMacDiskObject(entry))
        disk->release();
    if (VuVolumePartitionObject* partition = fillVolumePartition(entry, nullptr, 0))
        partition->release();

    IOObjectRelease(entry);
    IOObjectRelease(parent);
    return 0;
}
