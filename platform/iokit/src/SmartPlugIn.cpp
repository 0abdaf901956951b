/*
 * Builds the plug-in object through which a caller reaches a service's SMART device.
 * IOCreatePlugInInterfaceForService checks the request, takes a share of the device and returns
 * the plug-in table; the caller then asks Query for the SMART table. Calls through either table
 * find the same object by pointer arithmetic and share one reference count, so it lives until both
 * interfaces are given back.
 */
#include "Objects.h"

#include <IOKit/storage/ata/ATASMARTLib.h>

#include <atomic>
#include <cstring>

namespace {

// One plug-in object serves both tables: the plug-in interface and the SMART interface. Each
// table's pointer is what the caller holds (a pointer to a pointer to the table).
struct SmartPlugIn
{
    IOCFPlugInInterface* plugInTable;
    IOATASMARTInterface* smartTable;
    // Starts at 1 for the caller that created the plug-in; asking for the SMART table makes it 2,
    // so that table still works after the plug-in interface is destroyed.
    std::atomic<ULONG> references{1};
    std::shared_ptr<KovixPlatform::SmartDevice> device;
};

SmartPlugIn* FromPlugIn(void* self)
{
    return reinterpret_cast<SmartPlugIn*>(static_cast<char*>(self) - offsetof(SmartPlugIn, plugInTable));
}

// The caller's pointer is the address of the smartTable member, so taking off the member's offset
// gives the object. With 8-byte pointers the offset is 8: 0x1008 leads back to 0x1000.
SmartPlugIn* FromSmart(void* self)
{
    return reinterpret_cast<SmartPlugIn*>(static_cast<char*>(self) - offsetof(SmartPlugIn, smartTable));
}

ULONG Retain(SmartPlugIn* plugIn)
{
    return ++plugIn->references;
}

ULONG Release(SmartPlugIn* plugIn)
{
    // The count is kept in a local because the object may be gone by the return.
    const ULONG left = --plugIn->references;
    if (left == 0)
        delete plugIn;
    return left;
}

HRESULT Query(SmartPlugIn* plugIn, REFIID iid, LPVOID* ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    CFUUIDRef asked = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, iid);
    HRESULT result = E_NOINTERFACE;
    *ppv = nullptr;
    if (CFEqual(asked, kIOATASMARTInterfaceID)) {
        *ppv = &plugIn->smartTable;
        result = S_OK;
    } else if (CFEqual(asked, kIOCFPlugInInterfaceID)) {
        *ppv = &plugIn->plugInTable;
        result = S_OK;
    }
    CFRelease(asked);
    // Only a successful query adds a reference, which the caller must release; any other id leaves
    // *ppv null and the count unchanged.
    if (result == S_OK)
        Retain(plugIn);
    return result;
}

IOReturn WriteLog(void* self, UInt32 address, const void* buffer, UInt32 size)
{
    // Only whole multiples of 512 reach the device: 1024 passes, 700 and 0 are refused.
    if (buffer == nullptr || size == 0 || size % 512 != 0)
        return kIOReturnBadArgument;
    return FromSmart(self)->device->writeLogAtAddress(address, buffer, size);
}

IOReturn ReadLog(void* self, UInt32 address, void* buffer, UInt32 size)
{
    if (buffer == nullptr || size == 0 || size % 512 != 0)
        return kIOReturnBadArgument;
    return FromSmart(self)->device->readLogAtAddress(address, buffer, size);
}

IOReturn Identify(void* self, void* buffer, UInt32 inSize, UInt32* outSize)
{
    // Unlike the log calls this needs only a minimum, so 600 passes.
    if (buffer == nullptr || inSize < 512)
        return kIOReturnBadArgument;
    return FromSmart(self)->device->identify(buffer, inSize, outSize);
}

IOReturn EnableDisable(void*, Boolean)
{
    return kIOReturnSuccess;
}

IOReturn ReturnStatus(void*, Boolean* exceeded)
{
    if (exceeded != nullptr)
        *exceeded = false;
    return kIOReturnSuccess;
}

IOCFPlugInInterface plugInFunctions = {
    nullptr,
    [](void* self, REFIID iid, LPVOID* ppv) { return Query(FromPlugIn(self), iid, ppv); },
    [](void* self) { return Retain(FromPlugIn(self)); },
    [](void* self) { return Release(FromPlugIn(self)); },
    1,
    0,
};

IOATASMARTInterface smartFunctions = {
    nullptr,
    [](void* self, REFIID iid, LPVOID* ppv) { return Query(FromSmart(self), iid, ppv); },
    [](void* self) { return Retain(FromSmart(self)); },
    [](void* self) { return Release(FromSmart(self)); },
    1,
    0,
    EnableDisable,
    ReturnStatus,
    ReadLog,
    WriteLog,
    Identify,
};

} // namespace

using namespace KovixIOKit;

kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType,
                                                CFUUIDRef interfaceType, IOCFPlugInInterface*** theInterface,
                                                SInt32* theScore)
{
    const auto entry = FindAs<Entry>(service);
    if (!entry || theInterface == nullptr)
        return kIOReturnBadArgument;
    *theInterface = nullptr;
    if (!CFEqual(pluginType, kIOATASMARTUserClientTypeID) || !CFEqual(interfaceType, kIOCFPlugInInterfaceID))
        return kIOReturnUnsupported;
    std::shared_ptr<KovixPlatform::SmartDevice> device;
    {
        // The lock covers just the attached check and the copy of the pointer; the copied share
        // keeps the device alive after the lock is dropped.
        RegistryReading guard(RegistryLock());
        if (!entry->attached)
            return kIOReturnNotAttached;
        device = entry->smart;
    }
    if (!device)
        return kIOReturnUnsupported;
    kern_return_t refusal;
    // On a refusal OpenAllowed supplies the code to return, and no object has been allocated yet.
    if (!OpenAllowed(service, refusal))
        return refusal;
    auto* plugIn = new SmartPlugIn{&plugInFunctions, &smartFunctions, {1}, std::move(device)};
    *theInterface = &plugIn->plugInTable;
    if (theScore != nullptr)
        *theScore = 0;
    return KERN_SUCCESS;
}

kern_return_t IODestroyPlugInInterface(IOCFPlugInInterface** interface)
{
    if (interface == nullptr)
        return kIOReturnBadArgument;
    (*interface)->Release(interface);
    return KERN_SUCCESS;
}
