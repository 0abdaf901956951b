// The simulated machine: registry entries, drives and mounts read from a hardware file, the
// run-time changes tests make to it, and the control socket through which another process
// makes the same changes. See platform/sim/README.md for the file format and the protocol.
#pragma once

#include <IOKit/IOKitLib.h>
#include <KovixSim/SimulatedDrive.h>

#include <memory>
#include <string>
#include <vector>

namespace KovixSim {

class Simulation
{
public:
    // The process's one simulation (never destroyed, so that nothing runs at exit).
    static Simulation& instance();

    // Reads a hardware file and builds what it describes: fixed entries and mounts join at once,
    // drives too unless marked attached="false". false, with a message naming the line, when the
    // file cannot be read or is malformed; nothing of that file is built then.
    bool load(const std::string& path, std::string* error = nullptr);
    bool loadText(const std::string& xml, const std::string& name, std::string* error = nullptr);
    // Detaches and forgets everything loaded, stops the control socket. Call it only while no
    // command runs on a drive: the drives go with it.
    void clear();

    // Run-time changes; each answers false with a message on a bad request.
    // id: a drive (its entries and mounts) or an entry with an id of its own. keepMounts leaves a
    // detached drive's file systems mounted (its removal then needs no mount-table retries).
    bool attach(const std::string& id, std::string* error = nullptr);
    bool detach(const std::string& id, bool keepMounts = false, std::string* error = nullptr);
    // A mount of the hardware file (by device, "/dev/disk2s1"), or a new one.
    bool mount(const std::string& from, std::string* error = nullptr);
    bool mount(const std::string& from, const std::string& on, uint64_t blocks, uint32_t blockSize,
               uint64_t freeBlocks, std::string* error = nullptr);
    bool unmount(const std::string& from, std::string* error = nullptr);

    SimulatedDrive* drive(const std::string& id) const;
    std::vector<std::string> driveIDs() const;
    // The registry entry with that id (no reference added; valid until clear()), or 0.
    io_registry_entry_t entry(const std::string& id) const;

    // One control request, as the control socket takes it (see README); the reply text.
    std::string execute(const std::string& line);

    // Serves execute() on a Unix socket at path, from a thread of its own.
    bool startControl(const std::string& path, std::string* error = nullptr);
    void stopControl();

    struct Impl;

private:
    friend SimulatedDrive* DriveForEntry(io_registry_entry_t entry);
    Simulation();
    ~Simulation();
    std::unique_ptr<Impl> _impl;
};

// The drive behind a registry entry (the entry itself or its nearest ancestor that belongs to a
// drive), or null. Valid until Simulation::clear().
SimulatedDrive* DriveForEntry(io_registry_entry_t entry);

// Loads $KOVIX_SIM_HARDWARE when it is set and serves $KOVIX_SIM_CONTROL when it is set. Only
// the first call does anything; later calls answer what the first did.
bool StartFromEnvironment(std::string* error = nullptr);

// Unplugs what StartFromEnvironment() loaded and stops its control socket, at the end of the
// process that started it, so that nothing of the simulated machine outlives its last user.
void StopFromEnvironment();

} // namespace KovixSim
