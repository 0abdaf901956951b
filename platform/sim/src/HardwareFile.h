// The hardware file, read into plain descriptions; building them is Simulation's job.
#pragma once

#include <KovixPlatform/MountTable.h>
#include <KovixSim/SimulatedDrive.h>

#include <cstdint>
#include <string>
#include <vector>

namespace KovixSim {

struct PropertyDescription
{
    enum class Type
    {
        String,
        Number,
        Boolean,
        Data,
        Dictionary,
        Path, // the path of the entry whose id the text names
    };
    std::string key;
    Type type = Type::String;
    std::string text;
    long long number = 0;
    bool boolean = false;
    std::vector<uint8_t> data;
    std::vector<PropertyDescription> members; // a dictionary's
    long long line = 0;
};

struct EntryDescription
{
    std::string id;
    std::vector<std::string> classes;
    std::string name;
    std::string location;
    std::string parent; // for entries at the top of a tree: the path they attach to
    std::string path;   // the path the entry has once attached
    std::vector<PropertyDescription> properties;
    std::vector<EntryDescription> children;
};

struct DriveDescription
{
    std::string id;
    bool attached = true;
    DriveState state;
    std::vector<EntryDescription> roots;
    std::vector<KovixPlatform::MountedFileSystem> mounts;
};

struct HardwareDescription
{
    std::vector<EntryDescription> entries;
    std::vector<KovixPlatform::MountedFileSystem> mounts;
    std::vector<DriveDescription> drives;
};

// name is the file name used in messages ("default.xml:12: ...").
bool ParseHardware(const std::string& xml, const std::string& name, HardwareDescription& hardware,
                   std::string& error);

} // namespace KovixSim
