// A descriptor of a client's memory range: prepared before a transfer, completed after it.
#pragma once

#include <IOKit/IOKernelTypes.h>
#include <libkern/c++/OSObject.h>

class IOMemoryDescriptor : public OSObject
{
    OSDeclareDefaultStructors(IOMemoryDescriptor)

public:
    // Null for an empty range, a null address, no task or a direction that is neither in nor out.
    static IOMemoryDescriptor* withAddressRange(mach_vm_address_t address, mach_vm_size_t length,
                                                IOOptionBits options, task* owningTask);

    virtual IOReturn prepare(IODirection forDirection = kIODirectionNone);
    virtual IOReturn complete(IODirection forDirection = kIODirectionNone);
    bool isPrepared() const { return prepareCount_ > 0; }
    IOByteCount getLength() const { return length_; }
    IODirection getDirection() const { return direction_; }

    // Copies between the range and a kernel buffer; the range must be prepared.
    IOByteCount readBytes(IOByteCount offset, void* bytes, IOByteCount length) const;
    IOByteCount writeBytes(IOByteCount offset, const void* bytes, IOByteCount length);

private:
    UInt8* address_ = nullptr;
    IOByteCount length_ = 0;
    IODirection direction_ = kIODirectionNone;
    int prepareCount_ = 0;
};
