// The message types of the local link and, beside each, its payload in stream order.
#pragma once

#include <QtGlobal>

enum CommunicationMessageType : quint32
{
    CMT_UNKNOWN = 0,               // reply: none
    CMT_DATA_VERSION = 1,          // request: none; broadcast: string catalogue version
    CMT_ADD_DEVICE = 2,            // broadcast: SerializableDevice
    CMT_UPDATE_DEVICE = 3,         // broadcast: SerializableDevice
    CMT_REMOVE_DEVICE = 4,         // broadcast: SerializableDevice
    CMT_GET_DEVICES = 5,           // request: none
    CMT_SET_LED = 7,               // request and reply: string serial, bool on
    CMT_SET_DEVICE_NAME = 9,       // request: serial, name; reply: serial, bool ok, name
    CMT_START_BUTTON_POLLING = 10, // request: string serial
    CMT_STOP_BUTTON_POLLING = 11,  // request: string serial
    CMT_BUTTON_EVENT = 12,         // broadcast: string serial, quint8 press type (or none)
    CMT_START_ALERT_POLLING = 13,  // request: string serial
    CMT_STOP_ALERT_POLLING = 14,   // request: string serial
    CMT_ALERT = 15,                // broadcast: string serial, SerializableAlertState
    CMT_ECO_STANDBY_NOW = 16,      // request: string serial
    CMT_SET_ECO_STATUS = 18,       // request: serial, qint32 standby, bool enable; reply: serial, bool ok
    CMT_GET_LOGIN_ITEM = 19,       // request: none; reply: bool
    CMT_ADD_LOGIN_ITEM = 20,       // request: none
    CMT_REMOVE_LOGIN_ITEM = 21,    // request: none
    CMT_ENABLE_LOGS = 22,          // request: none
    CMT_DISABLE_LOGS = 23,         // request: none
    CMT_CHECK_QRV_VERSION = 24,    // request: none; broadcast: bool error, string version
    CMT_GET_CHANGELOG = 25,        // request: none; reply: version, title, description, change log
    CMT_UNLOCK_UPDATE = 26,        // request: none
    CMT_DOWNLOAD_QRV_UPDATE = 27,  // request: none; broadcast: qint64 done, qint64 total, text, qint32
    CMT_END_QRV_UPDATE = 28,       // request: none; broadcast: string text
    CMT_LOG_MESSAGE = 29,          // request: string source, string text
    CMT_ACTIVATE_GUI = 30,         // request (launcher); broadcast: none
    CMT_GET_LAST_BUTTON = 31       // request: none
};
