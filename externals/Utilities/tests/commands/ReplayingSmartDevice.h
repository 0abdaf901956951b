// A Thunderbolt drive of the simulated machine whose SMART log answers every read with a given
// reply sector, the header optionally echoed from the last request written. It lets the fuzzer
// and the benchmark feed any reply through the real ATA transport.
#pragma once

#include "VuDeviceDiskObject.h"

#include <KovixPlatform/Registry.h>
#include <KovixSim/Simulation.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// Answers SMART log traffic from memory: setReply stores one 512-byte reply, a log write keeps the
// request, and a log read returns the reply with chosen header bytes copied from that request.
// ReplayingMachine attaches the device to a simulated registry entry and holds the drive object
// whose commands arrive here. The echo comes from the last write, so a request has to be written
// before the read that should match it.
class ReplayingSmartDevice : public KovixPlatform::SmartDevice
{
public:
    enum Echo : uint8_t
    {
        EchoSignature = 0x01, // "KOVIX000" and 'R'
        EchoSequence = 0x02,
        EchoCommand = 0x04, // command and subcommand
        ZeroStatus = 0x08,
        EchoAll = 0x0F,
    };

    void setReply(const uint8_t* reply, size_t size, uint8_t echo)
    {
        echo_ = echo;
        std::memset(reply_, 0, sizeof reply_);
        // A short reply is padded with zeros by the memset above, and a longer one is cut: 3 bytes
        // leave 509 zeros, 600 bytes lose the last 88.
        std::memcpy(reply_, reply, std::min(size, sizeof reply_));
    }

    IOReturn writeLogAtAddress(UInt32, const void* buffer, UInt32 size) override
    {
        // A write shorter than a sector still succeeds but leaves the earlier request in place for
        // the echo.
        if (size >= sizeof request_)
            std::memcpy(request_, buffer, sizeof request_);
        return kIOReturnSuccess;
    }
    IOReturn readLogAtAddress(UInt32, void* buffer, UInt32 size) override
    {
        if (size < sizeof reply_)
            return kIOReturnBadArgument;
        uint8_t* reply = static_cast<uint8_t*>(buffer);
        std::memcpy(reply, reply_, sizeof reply_);
        // The echoed bytes are laid over the copied reply, so they win over whatever setReply put
        // at offsets 0 to 14.
        if (echo_ & EchoSignature) {
            std::memcpy(reply, "KOVIX000", 8);
            reply[8] = 'R';
        }
        if (echo_ & EchoSequence)
            reply[9] = request_[9];
        if (echo_ & EchoCommand) {
            reply[10] = request_[10];
            reply[12] = request_[12];
        }
        if (echo_ & ZeroStatus)
            reply[11] = 0;
        return kIOReturnSuccess;
    }
    IOReturn identify(void*, UInt32, UInt32*) override { return kIOReturnUnsupported; }

private:
    uint8_t echo_ = 0;
    uint8_t request_[512] = {};
    uint8_t reply_[512] = {};
};

// The simulated machine with one such drive, and the drive object discovery would report.
class ReplayingMachine
{
public:
    ReplayingMachine()
    {
        static const char hardware[] = R"(<hardware>
  <entry class="IOPlatformExpertDevice IOService" name="Platform">
    <entry class="IOPCIBridge IOService" name="RP05" location="1C,4"/>
  </entry>
  <drive id="replaying" capabilities="led">
    <entry id="replaying-pci" parent="IOService:/Platform/RP05@1C,4" class="IOPCIBridge IOService" name="UPSB"
           location="0">
      <entry id="replaying-disk" class="IOAHCIBlockStorageDevice IOService" name="IOAHCIBlockStorageDevice">
        <property key="SMART Capable" type="boolean">true</property>
      </entry>
    </entry>
  </drive>
</hardware>)";
        KovixSim::Simulation& simulation = KovixSim::Simulation::instance();
        std::string error;
        if (!simulation.loadText(hardware, "replaying.xml", &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
        // The member initialisers have already created the device when this body runs, so the
        // pointer is not null here.
        KovixPlatform::SetSmartDevice(simulation.entry("replaying-disk"), device);
        drive = new Kovix::VuDeviceDiskObject("REPLAYING");
        drive->initDeviceData(Kovix::VuDeviceInterfaceThunderbolt);
        // The drive is entered at the bridge entry, the parent of the disk entry that carries the
        // SMART device.
        drive->setEntryPoint(KovixPlatform::EntryPath(simulation.entry("replaying-pci")));
    }
    ~ReplayingMachine()
    {
        // The drive goes before the hardware its entry point refers to.
        drive->release();
        KovixSim::Simulation::instance().clear();
    }
    // A copy would release the same drive a second time.
    ReplayingMachine(const ReplayingMachine&) = delete;
    ReplayingMachine& operator=(const ReplayingMachine&) = delete;

    std::shared_ptr<ReplayingSmartDevice> device = std::make_shared<ReplayingSmartDevice>();
    Kovix::VuDeviceDiskObject* drive = nullptr;
};
