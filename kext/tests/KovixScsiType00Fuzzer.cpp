// Feeds the user client's five methods whatever user space could send: chunks of a selector,
// a length and bytes. A request's buffer address is pointed at a buffer of ours (an address of
// another process is the kernel's memory system's business, not the driver's).
#include <KovixKernel/SimulatedSCSIDevice.h>
#include <KovixSim/SimulatedDrive.h>
#include <algorithm>
#include <cstring>
#include <memory>

#include "DriverFixture.h"

using namespace KextTest;

namespace {

// Kept in a static by the entry point, so the driver and its own state carry over from one input
// to the next, while connections do not.
struct Machine
{
    Machine()
    {
        KovixSim::DriveState state;
        state.capabilities = 0xFF;
        simulated = std::make_unique<KovixSim::SimulatedDrive>("fuzz", state);
        device = std::make_unique<KovixKernel::SimulatedSCSIDevice>(simulated.get());
        drive.nub()->setDevice(device.get());
        driver = drive.start();
    }

    Drive drive = Drive::usb(KOVIX_USB_VENDOR_ID, KovixHardware::kAcceptedUSBProductIDs[0]);
    std::unique_ptr<KovixSim::SimulatedDrive> simulated;
    std::unique_ptr<KovixKernel::SimulatedSCSIDevice> device;
    KovixScsiType00* driver = nullptr;
};

UInt8 buffer[4096];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Machine machine;
    auto connection = std::make_unique<Connection>(machine.driver);
    size_t at = 0;
    // A chunk is a selector byte, a length byte and that many bytes, the length cut to what is
    // left. With 02 03 AA BB CC the selector is 2, the length 3, and at moves to 5.
    while (at + 2 <= size) {
        const UInt8 selector = data[at];
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        const uint8_t* bytes = data + at + 2;
        at += 2 + length;
        UInt8 input[64] = {};
        std::memcpy(input, bytes, std::min(length, sizeof input));
        // Remainders 1, 3 and 4 fall to the default, the methods without a record: release and the
        // two polling calls.
        switch (selector % 7) {
        case 0:
            connection->client()->callStructMethod(kKovixScsiType00Acquire, input, length, nullptr, nullptr);
            break;
        case 2: {
            _kovixSRB srb;
            std::memcpy(&srb, input, sizeof srb);
            // A zero address is kept, so the driver also sees requests without a buffer.
            if (srb.bufferAddress)
                srb.bufferAddress = reinterpret_cast<uintptr_t>(buffer);
            srb.transferLength = std::min<uint32_t>(srb.transferLength, sizeof buffer);
            srb.timeoutSeconds = 1;
            _kovixSRBStatus status;
            // Gives 32 to 39, so the accepted 36 turns up along with sizes that must be refused.
            IOByteCount outputSize = 32 + input[sizeof srb] % 8;
            connection->client()->callStructMethod(kKovixScsiType00SendSRB, &srb,
                                                   length < sizeof srb ? length : sizeof srb, &status,
                                                   &outputSize);
            break;
        }
        case 5:
            // The new client is opened before the old one is closed, so for a moment both are on
            // the driver.
            connection = std::make_unique<Connection>(machine.driver);
            break;
        case 6:
            // Takes any selector from 0 to 255, to reach the index check in
            // getTargetAndMethodForIndex().
            connection->client()->callStructMethod(input[0], input, length, input, nullptr);
            break;
        default:
            connection->call(selector % 7);
            break;
        }
    }
    return 0;
}
