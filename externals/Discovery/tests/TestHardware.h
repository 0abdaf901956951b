// Small drives in the platform's simulated device registry, built the way the registry shows
// them: a bus device, a SCSI nub with the device characteristics, a whole-disk media entry and
// its partitions; a Thunderbolt drive is a switch whose upstream port names the PCI bridge
// under which its disk lives. Everything attached or mounted here goes away with the object.
#pragma once

#include <IOKit/IOKitLib.h>
#include <cstdint>
#include <string>
#include <vector>

namespace DiscoveryTest {

struct DriveMedia
{
    std::string bsdName;                 // "disk2"
    uint64_t size = 1000204886016;       // bytes
    std::vector<std::string> partitions; // "disk2s1", ...
};

class TestHardware
{
public:
    TestHardware();
    ~TestHardware();
    TestHardware(const TestHardware&) = delete;
    TestHardware& operator=(const TestHardware&) = delete;

    // Built outside the registry; attach() plugs them in.
    io_registry_entry_t usbDrive(const std::string& serial, int vendorID, int productID,
                                 const DriveMedia& media, const std::string& className = "IOUSBHostDevice");
    io_registry_entry_t fireWireDrive(int64_t guid, const DriveMedia& media);
    // The PCI side is attached at once; the switch is returned for attach().
    io_registry_entry_t thunderboltDrive(int64_t uid, const DriveMedia& media, bool showsPCIPath = true);

    void attach(io_registry_entry_t device);
    // Below another device (a drive behind a hub of another drive, say).
    void attachBelow(io_registry_entry_t device, io_registry_entry_t parent);
    void detach(io_registry_entry_t device);
    // A partition entry below the whole media of `bsdName`, attached at once.
    io_registry_entry_t attachPartition(const std::string& wholeBSDName, const std::string& partition);
    // The whole media entry of that BSD name, or 0.
    io_registry_entry_t wholeMedia(const std::string& bsdName) const;
    // "/dev/<partition>" on `mountPoint`; blocks of 4096 bytes.
    void mount(const std::string& partition, const std::string& mountPoint, uint64_t blocks,
               uint64_t freeBlocks);
    std::string pathOf(io_registry_entry_t entry) const;

private:
    io_registry_entry_t media(const DriveMedia& layout, io_registry_entry_t parent);
    io_registry_entry_t nub(io_registry_entry_t parent, const std::string& location);

    io_registry_entry_t _root;
    std::vector<io_registry_entry_t> _created;
    std::vector<io_registry_entry_t> _attached;
    std::vector<std::string> _mounted;
    std::vector<std::pair<std::string, io_registry_entry_t>> _wholeMedia;
};

} // namespace DiscoveryTest
