// The maker's vendor command set for one drive. A request sector "KOVIX000" is written to
// SMART log address 0 and the reply sector read back from it, over SCSI pass-through for USB
// and FireWire drives and over the ATA SMART interface for Thunderbolt drives.
//
// Build one object per operation on the calling thread and destroy it after a few commands:
// the transport holds the drive's pass-through lock for the object's whole life, so a thread
// must not build a second one for the same drive meanwhile. The drive must outlive the object.
// The constructor and the transports take the drive's ReadGuard for each of their reads of it,
// so a caller builds one while holding no guard of that drive.
//
// Results: 0 success, 1 the reply header does not match the request, 2 the transport failed
// or the reply holds an unusable value. Outputs passed as pointers may be null; outputs are
// written only on success, unless a method says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Kovix {

class ATAUtilities;
class SCSIUtilities;
class VuDeviceDiskObject;

// One 512-byte sector, serving as request and then as reply.
struct VuSCSIKovixCMD_Data
{
    enum
    {
        Size = 512
    };
    unsigned char bytes[Size];
};

class VuSCSIKovixCommand
{
public:
    enum _ATA_OR_SCSIATA_INTERFACE
    {
        ATA_OR_SCSIATA_BY_BUS = 0, // chosen by the drive's bus interface
        ATA_INTERFACE = 1,
        SCSIATA_INTERFACE = 2,
    };
    typedef unsigned char _button_type;   // bit 7 of a button entry
    typedef unsigned char _button_status; // bits 0-6; 1 is a press
    typedef unsigned char _RAID_Type;
    typedef unsigned char _RAID_Status;
    typedef unsigned char _HDD_Status;      // 4-bit member disk state
    typedef unsigned char _standbyEcoValue; // ATA standby-timer code

    // The description of one command: what the request carries and the reply must echo.
    struct KovixCommandParameter
    {
        uint8_t command = 0;
        uint8_t subCommand = 0;
        uint8_t sequence = 0;
        uint32_t requestLength = 0;
        uint32_t replyLength = 0;
        bool anyReplyLength = false;
    };

    VuSCSIKovixCommand(const VuDeviceDiskObject* device, _ATA_OR_SCSIATA_INTERFACE choice);
    virtual ~VuSCSIKovixCommand();
    VuSCSIKovixCommand(const VuSCSIKovixCommand&) = delete;
    VuSCSIKovixCommand& operator=(const VuSCSIKovixCommand&) = delete;

    // The one exchange: write the request sector, read the reply sector. 0 or 2.
    int doGenericATAWriteReadSmartLogCommand(unsigned long registerWord, unsigned char* request,
                                             unsigned long requestLength, unsigned char* reply,
                                             unsigned long replyLength);
    int applyGenericATASmartLogCommand(VuSCSIKovixCMD_Data& request, VuSCSIKovixCMD_Data& reply);

    int do_GET_CAPABILITIES_cmd(unsigned int& capabilities);
    int do_IDENTITY_GET_METADATA_cmd(unsigned int* first, unsigned int* second, std::string* serial,
                                     bool* flag, std::string* deviceName, unsigned int* lowBits);
    int do_IDENTITY_SET_DEVICE_NAME_cmd(const std::string& name);
    int do_ALERT_GET_CAPABILITIES_cmd(bool* temperature, bool* fan, bool* raid, bool* buzzer,
                                      bool* acknowledge);
    int do_ALERT_ENABLE_BUZZER_cmd(bool enable, void* unused);
    int do_ALERT_GET_STATUS_cmd(unsigned int& level, bool* buzzer, bool* temperature, bool* fan, bool* raid);
    int do_ALERT_ACKNOWLEDGE_cmd(void* unused);
    int do_GET_ECO_STATUS_cmd(bool* bit6, bool* bit0, bool* bit1, bool* bit5, _standbyEcoValue* standby,
                              unsigned char* apm);
    int do_SET_ECO_STATUS_cmd(bool first, bool second, bool third, _standbyEcoValue standby,
                              unsigned char apm);
    int do_GET_BUTTON_STATUS_cmd(unsigned char& count,
                                 std::vector<std::pair<_button_type, _button_status>>& buttons);
    int do_GET_LED_STATUS_cmd(bool* red, bool* blue);
    int do_SET_LED_STATUS_cmd(bool on);
    int do_GET_RAID_STATUS_GLOBAL(bool* flag, int* value1, int* value2, int* value3, std::vector<bool>* bits);
    int do_GET_RAID_STATUS_LUN(int lun, int diskCount, _RAID_Type* type, _RAID_Status* status,
                               unsigned char* name, unsigned int* unused1, unsigned long long* unused2,
                               unsigned long long* unused3, unsigned int* memberCount,
                               std::vector<std::pair<unsigned int, _HDD_Status>>* members);
    int do_GET_NB_HDD_SLOTS_SMART(int& count);
    int do_SEND_CMD_SMART(int slot, bool flag);
    int do_GET_NB_HDD_SLOTS_IDENTIFY(int& count);
    int do_SEND_CMD_IDENTIFY(int slot, bool flag);
    // Decodes firmware revision, serial and model of an IDENTIFY DEVICE block but sends
    // nothing: always 2.
    int do_IDENTIFY_DEVICE_ATA_cmd(unsigned char& unused);
    // Firmware revision (bytes 46-53), serial (20-39) and model (54-93) of a 512-byte ATA
    // IDENTIFY DEVICE block, the two bytes of every word swapped back.
    static void decodeATAIdentifyStrings(const unsigned char* block, std::string& firmware,
                                         std::string& serial, std::string& model);

    // Request builders: fill the parameter and the request sector as the do method would,
    // consuming one sequence number, and send nothing.
    void create_GET_CAPABILITIES_cmd(VuSCSIKovixCMD_Data& request, KovixCommandParameter& parameter);
    void create_IDENTITY_GET_METADATA_cmd(VuSCSIKovixCMD_Data& request, KovixCommandParameter& parameter);
    void create_IDENTITY_SET_DEVICE_NAME_cmd(VuSCSIKovixCMD_Data& request, KovixCommandParameter& parameter,
                                             const std::string& name);
    void create_ALERT_GET_CAPABILITIES_cmd(VuSCSIKovixCMD_Data& request, KovixCommandParameter& parameter);
    void create_ALERT_ENABLE_BUZZER_cmd(VuSCSIKovixCMD_Data& request, KovixCommandParameter& parameter,
                                        bool enable);
    void create_ALERT_GET_STATUS_cmd(VuSCSIKovixCMD_Data& request, KovixCommandParameter& parameter);
    void create_ALERT_ACKNOWLEDGE_cmd(VuSCSIKovixCMD_Data& request, KovixCommandParameter& parameter);
    void create_GET_ECO_STATUS_cmd(VuSCSIKovixCMD_Data& request, KovixCommandParameter& parameter);
    void create_SET_ECO_STATUS_cmd(VuSCSIKovixCMD_Data& request, KovixCommandParameter& parameter, bool first,
                                   bool second, bool third, _standbyEcoValue standby, unsigned char apm);
    void create_GET_BUTTON_STATUS_cmd(VuSCSIKovixCMD_Data& request, KovixCommandParameter& parameter);
    void create_GET_LED_STATUS_cmd(VuSCSIKovixCMD_Data& request, KovixCommandParameter& parameter);
    void create_SET_LED_STATUS_cmd(VuSCSIKovixCMD_Data& request, KovixCommandParameter& parameter, bool on);
    void create_GET_RAID_STATUS_GLOBAL(VuSCSIKovixCMD_Data& request, KovixCommandParameter& parameter);
    void create_GET_RAID_STATUS_LUN(VuSCSIKovixCMD_Data& request, KovixCommandParameter& parameter, int lun);
    void create_GET_NB_HDD_SLOTS_SMART(VuSCSIKovixCMD_Data& request, KovixCommandParameter& parameter);
    void create_SEND_CMD_SMART(VuSCSIKovixCMD_Data& request, KovixCommandParameter& parameter, int slot,
                               bool flag);
    void create_GET_NB_HDD_SLOTS_IDENTIFY(VuSCSIKovixCMD_Data& request, KovixCommandParameter& parameter);
    void create_SEND_CMD_IDENTIFY(VuSCSIKovixCMD_Data& request, KovixCommandParameter& parameter, int slot,
                                  bool flag);

    // Writes bytes 0-14 of a zeroed sector from the parameter; returns the sequence number used.
    unsigned char fillCommandBuffer(VuSCSIKovixCMD_Data& request, KovixCommandParameter& parameter);
    bool checkResultBuffer(const VuSCSIKovixCMD_Data& reply, const KovixCommandParameter& parameter);
    // One text per failed test, in a fixed order; empty when the reply matches.
    std::string checkResultBufferVerbose(VuSCSIKovixCMD_Data& reply, const KovixCommandParameter& parameter);

    // Value helpers.
    bool computeStandByValue(unsigned char code, unsigned int& hours, unsigned int& minutes,
                             unsigned int& seconds);
    bool setAPMValue(unsigned char& apm, unsigned char level, bool standbyAllowed, bool maximumPerformance);
    bool computeAPMValue(unsigned char apm, unsigned char& level, bool& standbyAllowed,
                         bool& maximumPerformance);

    // The SMART register word in use: LBA low, mid, high and device, lowest byte first.
    uint64_t registerWord() const { return _registerWord; }

private:
    void buildRequest(VuSCSIKovixCMD_Data& request, KovixCommandParameter& parameter, uint8_t command,
                      uint8_t subCommand, uint32_t requestLength, uint32_t replyLength, bool anyReplyLength,
                      const unsigned char* payload);
    // Builds the request with `create`, exchanges it and checks the reply header; a matching
    // reply goes to `decode`, which returns 0 or 2. 0, 1 or 2.
    template <typename Create, typename Decode> int command(const char* method, Create create, Decode decode);

    uint8_t _sequence;
    ATAUtilities* _ataUtilities;
    SCSIUtilities* _scsiUtilities;
    uint64_t _registerWord;
};

// "0x%02X" of the value; empty when printing fails.
std::string int_to_hex(unsigned char value);

} // namespace Kovix
