// The driver's matching personality: the system offers it every SCSI peripheral nub of device
// type 0 and creates its user client when user space opens connection type 0.
#include <KovixKernel/Matching.h>

namespace {

struct PersonalityInstaller
{
    PersonalityInstaller()
    {
        KovixKernel::Personality personality;
        personality.driverClass = "KovixScsiType00";
        personality.providerClass = "IOSCSIPeripheralDeviceNub";
        personality.matchKey = "Peripheral Device Type";
        personality.matchValue = 0;
        personality.userClientClass = "KovixScsiType00UC";
        KovixKernel::RegisterPersonality(personality);
    }
};

const PersonalityInstaller installer;

} // namespace
