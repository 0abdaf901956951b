// Kernel nubs below a USB or FireWire device, the driver started on them, and a user-space
// connection to its user client: the fixture of the driver's tests.
#pragma once

#include <KovixKernel/Matching.h>
#include <cstring>
#include <vector>

#include "KovixScsiType00.h"
#include "KovixScsiType00UC.h"

namespace KextTest {

// A USB or FireWire device with a SCSI peripheral nub below it, and the driver started on it.
class Drive
{
public:
    static Drive usb(UInt16 vendor, UInt16 product)
    {
        Drive drive;
        drive.device_->setProperty("idVendor", vendor, 32);
        drive.device_->setProperty("idProduct", product, 32);
        return drive;
    }
    static Drive fireWire(UInt32 vendor, const char* name)
    {
        Drive drive;
        drive.device_->setProperty("Vendor_ID", vendor, 32);
        drive.device_->setProperty("FireWire Product Name", name);
        return drive;
    }

    // Builds device, interface and nub, each attached below the one before. The nub carries
    // peripheral type 0, the value the driver's personality matches; no driver runs until start()
    // is called.
    Drive()
    {
        device_ = new IOService;
        device_->init();
        interface_ = new IOService;
        interface_->init();
        interface_->attach(device_);
        nub_ = new IOSCSIPeripheralDeviceNub;
        nub_->init();
        nub_->setProperty("Peripheral Device Type", 0, 8);
        nub_->setProperty("Vendor Identification", "KOVIX");
        nub_->attach(interface_);
    }
    // usb() and fireWire() return by value, so a move has to leave the source with a null nub_,
    // the mark by which its destructor knows it owns nothing.
    Drive(Drive&& other) noexcept
        : device_(other.device_), interface_(other.interface_), nub_(other.nub_),
          drivers_(std::move(other.drivers_))
    {
        other.device_ = other.interface_ = nullptr;
        other.nub_ = nullptr;
    }
    ~Drive()
    {
        // Drivers go first, while their nub is still attached. Then the chain comes down from the
        // nub to the device, the nub and the interface each detached before their reference is
        // dropped.
        for (IOService* driver : drivers_) {
            KovixKernel::TerminateDriver(driver);
            driver->release();
        }
        if (!nub_)
            return;
        nub_->detach(interface_);
        nub_->release();
        interface_->detach(device_);
        interface_->release();
        device_->release();
    }

    IOSCSIPeripheralDeviceNub* nub() const { return nub_; }
    IOService* device() const { return device_; }
    IOService* interface() const { return interface_; }

    KovixScsiType00* start()
    {
        // drivers_ keeps the references for the destructor, so the returned pointer is borrowed
        // and must not outlive this Drive. It is null when nothing matched.
        drivers_ = KovixKernel::MatchAndStart(nub_);
        return drivers_.empty() ? nullptr : OSDynamicCast(KovixScsiType00, drivers_.front());
    }

private:
    IOService* device_ = nullptr;
    IOService* interface_ = nullptr;
    IOSCSIPeripheralDeviceNub* nub_ = nullptr;
    std::vector<IOService*> drivers_;
};

// An acquire record as a client sends it: opcodes XOR key, then every byte XOR the scramble byte.
inline _kovixScsiCmd acquireRecord(std::vector<UInt8> opcodes, UInt8 key, UInt16 count)
{
    _kovixScsiCmd record;
    std::memset(&record, 0, sizeof record);
    // Taken as given and not from the list, so a test can send a count of zero or one above the
    // limit.
    record.opcodeCount = count;
    record.opcodeKey = key;
    for (size_t i = 0; i < opcodes.size() && i < sizeof record.opcodes; ++i)
        record.opcodes[i] = opcodes[i] ^ key;
    // Comes last, because ClientAcquire() unscrambles first and takes the key off afterwards.
    // Opcode 0x00 with key 0x35 is 0x35 before this step.
    KovixScrambleRecord(record);
    return record;
}

inline _kovixScsiCmd acquireRecord(std::vector<UInt8> opcodes, UInt8 key = 0x35)
{
    return acquireRecord(opcodes, key, static_cast<UInt16>(opcodes.size()));
}

inline _kovixSRB request(UInt8 opcode, UInt8 cdbLength = 12)
{
    _kovixSRB srb;
    // Address and length stay zero, so as it stands the request carries no data; callers that move
    // data fill in those fields.
    std::memset(&srb, 0, sizeof srb);
    srb.cdb[0] = opcode;
    srb.cdbLength = cdbLength;
    srb.timeoutSeconds = 10;
    return srb;
}

class Connection
{
public:
    explicit Connection(IOService* driver) { result_ = KovixKernel::OpenUserClient(driver, 0, &client_); }
    ~Connection()
    {
        if (client_)
            KovixKernel::CloseUserClient(client_);
    }
    IOReturn openResult() const { return result_; }
    KovixScsiType00UC* client() const { return OSDynamicCast(KovixScsiType00UC, client_); }
    IOUserClient* release()
    {
        // The caller takes over closing the client, since the destructor skips a null client_.
        IOUserClient* client = client_;
        client_ = nullptr;
        return client;
    }

    IOReturn acquire(const _kovixScsiCmd& record, IOByteCount size = sizeof(_kovixScsiCmd))
    {
        return client_->callStructMethod(kKovixScsiType00Acquire, &record, size, nullptr, nullptr);
    }
    // The default of 36 is the exact status size ClientSendSRB() insists on. A caller that passes
    // no status still sends a local one, because a null pointer would be refused.
    IOReturn send(_kovixSRB srb, _kovixSRBStatus* status = nullptr, IOByteCount outputSize = 36)
    {
        _kovixSRBStatus local;
        std::memset(&local, 0, sizeof local);
        return client_->callStructMethod(kKovixScsiType00SendSRB, &srb, sizeof srb, status ? status : &local,
                                         &outputSize);
    }
    IOReturn call(UInt32 selector)
    {
        return client_->callStructMethod(selector, nullptr, 0, nullptr, nullptr);
    }

private:
    IOUserClient* client_ = nullptr;
    IOReturn result_ = kIOReturnError;
};

} // namespace KextTest
