// libFuzzer target: the reply decoding of every vendor command. Every reply sector is the
// fuzzed bytes after the first, whose low bits echo parts of the request header so that the
// decoding behind the header check is reached too.
#include "ReplayingSmartDevice.h"
#include "VuSCSIKovixCommand.h"

#include <string>
#include <vector>

using namespace Kovix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Kept for the whole run: the simulation is not taken down while the process ends.
    static ReplayingMachine* machine = new ReplayingMachine;
    if (size == 0)
        return 0;
    machine->device->setReply(data + 1, size - 1, data[0]);
    const int diskCount = size > 2 ? int(int8_t(data[2])) * 2 : 0;

    VuSCSIKovixCommand command(machine->drive, VuSCSIKovixCommand::ATA_OR_SCSIATA_BY_BUS);
    unsigned int u1 = 0, u2 = 0, u3 = 0;
    std::string serial, name;
    bool b[5] = {};
    unsigned char uc = 0, apm = 0;
    VuSCSIKovixCommand::_standbyEcoValue standby = 0;
    std::vector<std::pair<VuSCSIKovixCommand::_button_type, VuSCSIKovixCommand::_button_status>> buttons;
    int i1 = 0, i2 = 0, i3 = 0;
    std::vector<bool> bits;
    VuSCSIKovixCommand::_RAID_Type type = 0;
    VuSCSIKovixCommand::_RAID_Status status = 0;
    unsigned char volumeName[16];
    unsigned long long l1 = 0, l2 = 0;
    std::vector<std::pair<unsigned int, VuSCSIKovixCommand::_HDD_Status>> members;

    command.do_GET_CAPABILITIES_cmd(u1);
    command.do_IDENTITY_GET_METADATA_cmd(&u1, &u2, &serial, &b[0], &name, &u3);
    command.do_IDENTITY_SET_DEVICE_NAME_cmd(name);
    command.do_ALERT_GET_CAPABILITIES_cmd(&b[0], &b[1], &b[2], &b[3], &b[4]);
    command.do_ALERT_ENABLE_BUZZER_cmd(true, nullptr);
    command.do_ALERT_GET_STATUS_cmd(u1, &b[0], &b[1], &b[2], &b[3]);
    command.do_ALERT_ACKNOWLEDGE_cmd(nullptr);
    command.do_GET_ECO_STATUS_cmd(&b[0], &b[1], &b[2], &b[3], &standby, &apm);
    command.do_SET_ECO_STATUS_cmd(b[0], b[1], b[2], standby, apm);
    command.do_GET_BUTTON_STATUS_cmd(uc, buttons);
    command.do_GET_LED_STATUS_cmd(&b[0], &b[1]);
    command.do_SET_LED_STATUS_cmd(b[0]);
    command.do_GET_RAID_STATUS_GLOBAL(&b[0], &i1, &i2, &i3, &bits);
    command.do_GET_RAID_STATUS_LUN(i1, diskCount, &type, &status, volumeName, &u1, &l1, &l2, &u2, &members);
    command.do_GET_NB_HDD_SLOTS_SMART(i1);
    command.do_SEND_CMD_SMART(i1, b[0]);
    command.do_GET_NB_HDD_SLOTS_IDENTIFY(i2);
    command.do_SEND_CMD_IDENTIFY(i2, b[1]);
    return 0;
}
