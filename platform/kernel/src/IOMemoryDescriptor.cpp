/*
 * Wraps a caller's address range so that kernel code copies to and from it within bounds. A
 * descriptor gets one direction when created, is prepared, read or written, then completed; copies
 * return 0 while it is not prepared.
 */
#include <IOKit/IOMemoryDescriptor.h>
#include <cstring>

OSDefineMetaClassAndStructors(IOMemoryDescriptor, OSObject)

IOMemoryDescriptor* IOMemoryDescriptor::withAddressRange(mach_vm_address_t address, mach_vm_size_t length,
                                                         IOOptionBits options, task* owningTask)
{
    IOOptionBits direction = options & (kIODirectionIn | kIODirectionOut);
    // With both direction bits set the value equals neither constant, so the descriptor must be
    // for exactly one direction.
    if (!address || !length || !owningTask || (direction != kIODirectionIn && direction != kIODirectionOut))
        return nullptr;
    // Every task is this process, so the client's address is ours.
    IOMemoryDescriptor* descriptor = new IOMemoryDescriptor;
    descriptor->address_ = reinterpret_cast<UInt8*>(static_cast<uintptr_t>(address));
    descriptor->length_ = length;
    descriptor->direction_ = static_cast<IODirection>(direction);
    return descriptor;
}

IOReturn IOMemoryDescriptor::prepare(IODirection)
{
    ++prepareCount_;
    return kIOReturnSuccess;
}

IOReturn IOMemoryDescriptor::complete(IODirection)
{
    // Each complete undoes one prepare; a surplus one is refused before the count drops below
    // zero.
    if (prepareCount_ == 0)
        return kIOReturnNotOpen;
    --prepareCount_;
    return kIOReturnSuccess;
}

IOByteCount IOMemoryDescriptor::readBytes(IOByteCount offset, void* bytes, IOByteCount length) const
{
    if (!isPrepared() || offset >= length_ || !bytes)
        return 0;
    // Subtracting avoids overflow in offset + length: with length_ 100 and offset 90, a request
    // for 20 copies 10.
    IOByteCount count = length < length_ - offset ? length : length_ - offset;
    std::memcpy(bytes, address_ + offset, count);
    return count;
}

IOByteCount IOMemoryDescriptor::writeBytes(IOByteCount offset, const void* bytes, IOByteCount length)
{
    if (!isPrepared() || offset >= length_ || !bytes)
        return 0;
    IOByteCount count = length < length_ - offset ? length : length_ - offset;
    std::memcpy(address_ + offset, bytes, count);
    return count;
}
