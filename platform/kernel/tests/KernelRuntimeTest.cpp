// The kernel layer's own contract: metaclass casts and allocation by name, reference counts
// that free, the tree of entries, exclusive opens and memory descriptors.
#include <IOKit/IOMemoryDescriptor.h>
#include <IOKit/scsi/IOSCSIPeripheralDeviceType00.h>
#include <KovixKernel/Matching.h>
#include <cstring>
#include <gtest/gtest.h>

namespace {
// Shared by the whole test program, so a test that counts must set it to 0 first.
int freedCount = 0;
} // namespace

// Outside the anonymous namespace: its metaclass registers under its name like any class.
class CountedService : public IOService
{
    OSDeclareDefaultStructors(CountedService)

protected:
    void free() override
    {
        // Counted before the base call, because the object must not be touched after that.
        ++freedCount;
        IOService::free();
    }
};

OSDefineMetaClassAndStructors(CountedService, IOService)

TEST(KernelRuntime, MetaClassCastsFollowTheClassChain)
{
    // The object is created from its name alone, so the casts below depend on its metaclass and
    // not on a static type.
    OSObject* object = OSMetaClass::allocClassWithName("IOSCSIPeripheralDeviceType00");
    ASSERT_NE(object, nullptr);
    EXPECT_NE(OSDynamicCast(IOService, object), nullptr);
    EXPECT_NE(OSDynamicCast(IOSCSIPeripheralDeviceType00, object), nullptr);
    EXPECT_EQ(OSDynamicCast(IOUserClient, object), nullptr);
    EXPECT_EQ(OSDynamicCast(OSString, object), nullptr);
    // Casting null is allowed and gives null, which lets callers cast first and check once.
    EXPECT_EQ(OSDynamicCast(IOService, static_cast<OSObject*>(nullptr)), nullptr);
    // The chain runs from the object's own class up to the root.
    EXPECT_EQ(KovixKernel::ClassChain(object),
              (std::vector<std::string>{"IOSCSIPeripheralDeviceType00", "IOService", "IORegistryEntry",
                                        "OSObject"}));
    object->release();

    EXPECT_EQ(OSMetaClass::allocClassWithName("NoSuchClass"), nullptr);
    EXPECT_EQ(OSMetaClass::allocClassWithName("OSObject"), nullptr) << "the root has no allocator";
}

TEST(KernelRuntime, AttachedChildrenLiveUntilDetachedAndReleased)
{
    freedCount = 0;
    IOService* parent = new IOService;
    parent->init();
    CountedService* child = new CountedService;
    child->init();
    ASSERT_TRUE(child->attach(parent));
    // The parent is attached to nothing, so its provider is null and this tries to attach to null.
    // The child's real parent must stay in place, as the next check shows.
    EXPECT_FALSE(child->attach(parent->getProvider())) << "null parent";
    EXPECT_EQ(child->getProvider(), parent);
    // Drops the reference from new. What remains is the one the parent took in attach.
    child->release();
    EXPECT_EQ(freedCount, 0) << "the parent keeps its child";

    std::vector<IORegistryEntry*> children = parent->copyChildEntries();
    ASSERT_EQ(children.size(), 1u);
    // copyChildEntries hands out a reference for each child. Without this release the detach below
    // would not bring the count to zero.
    children[0]->release();
    // Drops the last reference, so child must not be used after this line.
    child->detach(parent);
    EXPECT_EQ(freedCount, 1);
    EXPECT_TRUE(parent->copyChildEntries().empty());
    parent->release();
}

TEST(KernelRuntime, OneClientAtATimeHoldsAServiceOpen)
{
    IOService* service = new IOService;
    service->init();
    // These two serve just as client identities, so they are not initialized.
    IOService* first = new IOService;
    IOService* second = new IOService;
    EXPECT_TRUE(service->open(first));
    // The same client may open again, and the single close further down still ends its hold.
    EXPECT_TRUE(service->open(first));
    EXPECT_FALSE(service->open(second));
    EXPECT_TRUE(service->isOpen(first));
    EXPECT_FALSE(service->isOpen(second));
    // A close by a client that does not hold the service changes nothing.
    service->close(second);
    EXPECT_TRUE(service->isOpen());
    service->close(first);
    EXPECT_FALSE(service->isOpen());
    EXPECT_TRUE(service->open(second));
    service->close(second);
    service->terminate();
    EXPECT_FALSE(service->open(first)) << "an inactive service opens for nobody";
    for (IOService* s : {service, first, second})
        s->release();
}

TEST(KernelRuntime, MemoryDescriptorsCoverThePreparedRangeOnly)
{
    UInt8 memory[16];
    // Zeroed so that a byte written outside the range would show up in the check of memory[8].
    std::memset(memory, 0, sizeof memory);
    task* self = current_task();
    // The four refusals differ from the valid call below in one point each: a zero address, a zero
    // length, no task, and no direction.
    EXPECT_EQ(IOMemoryDescriptor::withAddressRange(0, 16, kIODirectionIn, self), nullptr);
    EXPECT_EQ(
        IOMemoryDescriptor::withAddressRange(reinterpret_cast<uintptr_t>(memory), 0, kIODirectionIn, self),
        nullptr);
    EXPECT_EQ(IOMemoryDescriptor::withAddressRange(reinterpret_cast<uintptr_t>(memory), 16, kIODirectionIn,
                                                   nullptr),
              nullptr);
    EXPECT_EQ(
        IOMemoryDescriptor::withAddressRange(reinterpret_cast<uintptr_t>(memory), 16, kIODirectionNone, self),
        nullptr);

    // Covers just the first 8 of the 16 bytes, which leaves room to detect an overrun.
    IOMemoryDescriptor* descriptor =
        IOMemoryDescriptor::withAddressRange(reinterpret_cast<uintptr_t>(memory), 8, kIODirectionIn, self);
    ASSERT_NE(descriptor, nullptr);
    const UInt8 data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // writeBytes returns the number of bytes copied, so 0 means that nothing was written before
    // prepare.
    EXPECT_EQ(descriptor->writeBytes(0, data, sizeof data), 0u) << "not prepared";
    EXPECT_EQ(descriptor->prepare(), kIOReturnSuccess);
    // Starting at offset 2 of 8 bytes leaves room for 6 of the 12. The values 1 to 6 land in
    // memory[2] to memory[7].
    EXPECT_EQ(descriptor->writeBytes(2, data, sizeof data), 6u);
    EXPECT_EQ(memory[2], 1);
    EXPECT_EQ(memory[7], 6);
    EXPECT_EQ(memory[8], 0) << "nothing past the range";
    EXPECT_EQ(descriptor->complete(), kIOReturnSuccess);
    // Each complete needs its own prepare, so the second one is an error.
    EXPECT_EQ(descriptor->complete(), kIOReturnNotOpen);
    descriptor->release();
}

TEST(KernelRuntime, ANubWithoutADeviceFailsDelivery)
{
    IOSCSIPeripheralDeviceNub* nub = new IOSCSIPeripheralDeviceNub;
    nub->init();
    SCSITask* task = new SCSITask;
    // No direction or buffer is needed, since the missing device is noticed before either is
    // looked at.
    task->cdbLength = 6;
    // The nub never got a setDevice call, so the task must come back with an error instead of a
    // crash on a null device.
    EXPECT_EQ(nub->executeTask(task), kSCSIServiceResponse_SERVICE_DELIVERY_OR_TARGET_FAILURE);
    EXPECT_EQ(task->taskStatus, kSCSITaskStatus_DeviceNotPresent);
    task->release();
    nub->release();
}
