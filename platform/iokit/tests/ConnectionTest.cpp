/*
 * Follows one service through the answers IOServiceOpen can give: unsupported without a client
 * factory, success with one, refused by the open gate, and not attached after a detach. In
 * between, a struct call and a close show that the connection reaches the client the factory made
 * and stops working once closed.
 */
#include "TestEntries.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The smallest driver-side client: echoes selector and input size, counts closes.
class EchoClient : public KovixPlatform::UserClient
{
public:
    explicit EchoClient(int& closes) : closes(closes) {}
    kern_return_t callStructMethod(uint32_t selector, const void*, size_t inputSize, void* output,
                                   size_t* outputSize) override
    {
        if (output == nullptr || outputSize == nullptr || *outputSize < 2)
            return kIOReturnBadArgument;
        // Both values are cut to one byte, so the test's size of 35 comes back whole while 300
        // would read 44.
        static_cast<uint8_t*>(output)[0] = static_cast<uint8_t>(selector);
        static_cast<uint8_t*>(output)[1] = static_cast<uint8_t>(inputSize);
        *outputSize = 2;
        return KERN_SUCCESS;
    }
    void clientClose() override { ++closes; }
    // Refers to the test's counter, so the count can still be read after the client is gone.
    int& closes;
};

TEST(Connection, OpenReachesTheFactoryOfTheServiceOnly)
{
    Held root(IORegistryGetRootEntry(kIOMasterPortDefault));
    Held service = MakeEntry({"TestDriver", "IOService"}, root, "Driver");
    io_connect_t connection = IO_OBJECT_NULL;
    EXPECT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connection), kIOReturnUnsupported);

    int closes = 0;
    // Starts at a value the test never passes, so a 0 afterwards proves that the factory ran and
    // received the type.
    uint32_t typeSeen = 99;
    KovixPlatform::SetUserClientFactory(service, [&](task_port_t, uint32_t type, auto& client) {
        typeSeen = type;
        client = std::make_shared<EchoClient>(closes);
        return KERN_SUCCESS;
    });
    ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connection), KERN_SUCCESS);
    EXPECT_EQ(typeSeen, 0u);
    uint8_t in[35] = {};
    uint8_t out[36] = {};
    size_t outSize = sizeof out;
    EXPECT_EQ(IOConnectCallStructMethod(connection, 2, in, sizeof in, out, &outSize), KERN_SUCCESS);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 35);
    EXPECT_EQ(outSize, 2u);

    EXPECT_EQ(IOServiceClose(connection), KERN_SUCCESS);
    EXPECT_EQ(closes, 1);
    // The closed connection's old value must no longer reach a client.
    EXPECT_NE(IOConnectCallStructMethod(connection, 2, in, sizeof in, out, &outSize), KERN_SUCCESS);

    KovixPlatform::SetOpenGate([&](io_registry_entry_t entry) {
        return entry == service.get() ? kIOReturnExclusiveAccess : KERN_SUCCESS;
    });
    EXPECT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connection), kIOReturnExclusiveAccess);
    // The gate's lambda refers to the local service, so it has to be cleared before the test ends.
    KovixPlatform::SetOpenGate({});
    KovixPlatform::DetachEntry(service);
    EXPECT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connection), kIOReturnNotAttached);
}

} // namespace
