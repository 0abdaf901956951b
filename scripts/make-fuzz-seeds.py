#!/usr/bin/python3
"""Writes the seed inputs of the fuzz targets whose input is a binary layout of the target's own.

Each target reads its input in a layout its source describes (a chunk-length byte before each
read, a selector before each call, an echo byte before a reply sector...). These seeds are that
layout around what the system really exchanges: frames of the link, request and reply sectors
of the vendor command set, pass-through records, registry entries of the maker's drives. The
targets that read files (catalogue, hardware file, property list, welcome text) take the
repository's own sample files as seeds instead; scripts/fuzz.sh lists both.

Run it again when a layout changes; the output is the same every time.
"""
import os
import plistlib
import re
import struct
import zlib

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def hardware_value(name):
    with open(os.path.join(TOP, "cmake", "KovixHardware.cmake")) as f:
        return int(re.search(r"set\(%s (0x[0-9A-Fa-f]+|\d+)\)" % name, f.read()).group(1), 0)


USB_VENDOR = hardware_value("KOVIX_USB_VENDOR_ID")
USB_PRODUCT = hardware_value("KOVIX_USB_PRODUCT_FIRST")
FIREWIRE_VENDOR = hardware_value("KOVIX_FIREWIRE_VENDOR_ID")
THUNDERBOLT_VENDOR = hardware_value("KOVIX_THUNDERBOLT_VENDOR_ID")
SCRAMBLE = hardware_value("KOVIX_PASSTHROUGH_SCRAMBLE")


def write(folder, name, data):
    path = os.path.join(TOP, folder, "corpus", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


# --- the link's frames (common/fuzz/FrameParserFuzzer.cpp: each read is a length byte and
# that many bytes) ---------------------------------------------------------------------------


def frame(message, payload=None):
    head = struct.pack("<I", 10) + "KOVIX".encode("utf-16-le") + struct.pack("<I", message)
    if payload is None:
        return head + struct.pack("<I", 0xFFFFFFFF)
    return head + struct.pack("<I", len(payload)) + payload


def qstring(text):
    data = text.encode("utf-16-be")
    return struct.pack(">I", len(data)) + data


def reads(data, *cuts):
    out, at = b"", 0
    for cut in list(cuts) + [len(data)]:
        piece = data[at:cut]
        while len(piece) > 255:
            out += bytes([255]) + piece[:255]
            piece = piece[255:]
        out += bytes([len(piece)]) + piece
        at = cut
    return out


def frame_seeds():
    folder = "common/fuzz"
    write(folder, "frame_parser/request-19", reads(frame(19)))
    write(folder, "frame_parser/request-5-and-1", reads(frame(5) + frame(1)))
    led = frame(7, qstring("KVXDV0000001") + b"\x01")
    write(folder, "frame_parser/led-in-three-reads", reads(led, 3, 15))
    write(folder, "frame_parser/rename", reads(frame(9, qstring("KVXQL0000002") + qstring("Quillo"))))
    write(folder, "frame_parser/empty-payload", reads(frame(20, b"")))
    write(folder, "frame_parser/foreign-bytes-then-frame", reads(b"GET / HTTP/1.0\r\n" + frame(19)))
    write(folder, "frame_parser/unfinished-large-frame",
          reads(frame(5)[:18] + struct.pack("<I", 1 << 20) + b"\x00" * 40))
    write(folder, "frame_parser/wrong-header-length", reads(struct.pack("<I", 9) + frame(19)[4:]))


# --- vendor command replies (externals/Utilities/tests/commands/FuzzCommandReplies.cpp: an
# echo byte, then the reply sector) ----------------------------------------------------------

ECHO_ALL = 0x0F


def reply(payload, status=0):
    sector = b"KOVIX000R" + bytes([0, 0, status, 0]) + struct.pack(">H", len(payload)) + payload
    return sector + b"\x00" * (512 - len(sector))


def text(value, size):
    return value.encode("ascii")[:size].ljust(size, b"\x00")


def reply_seeds():
    folder = "externals/Utilities/tests/commands"
    replies = {
        "capabilities": bytes([0xFF, 0, 0, 0]),
        "metadata": bytes([0x01, 0x02, 0x03, 0x04, 0x05, 0x06]) + text("KVXDV001", 8) + bytes([0x83])
        + text("Duvo", 16),
        "alert-capabilities": bytes([0xC0, 0xE0]),
        "alert-status": bytes([0x82, 0, 0, 0xE0]),
        "eco-status": bytes([0x43, 0x05, 0xFE]),
        "buttons-one-press": bytes([2, 0x01, 0x80]),
        "buttons-none": bytes([0]),
        "led-status": bytes([1, 0, 0x03]),
        "raid-global": bytes([0, 0, 0x80, 1, 2, 0]) + bytes([0xC0]) + b"\x00" * 31,
        "raid-volume-two-disks": bytes([0, 0, 0x01, 0x80]) + text("MIRROR", 16) + b"\x00" * 20
        + bytes([2, 0x12]),
        "raid-volume-five-disks": bytes([0, 0, 0x05, 0x02]) + text("STRIPE-PARITY", 16) + b"\x00" * 20
        + bytes([5, 0x11, 0x23, 0x40]),
        "slot-count": bytes([2]),
        "identify-half": bytes(range(256)),
    }
    for name, payload in replies.items():
        write(folder, "command_replies/" + name, bytes([ECHO_ALL]) + reply(payload))
    write(folder, "command_replies/refused", bytes([ECHO_ALL & ~0x08]) + reply(b"", status=0x05))
    write(folder, "command_replies/no-echo", bytes([0]) + reply(bytes([0xFF, 0, 0, 0])))


# --- the simulated drive (platform/sim/fuzz/DriveFuzzer.cpp: drive and command block length,
# direction, 16 bytes of command block, then the data; the data after its first 9 bytes is also
# the tail of a request sector) ----------------------------------------------------------------

NONE, TO_DEVICE, FROM_DEVICE = 0, 1, 2
SMART_DEVICE = 0x4F


def request(command, subcommand, payload=b"", sequence=1):
    sector = b"KOVIX000W" + bytes([sequence, command, 0, subcommand]) + struct.pack(">H", len(payload))
    sector += payload
    return sector + b"\x00" * (512 - len(sector))


def block(drive, cdb, direction, data=b""):
    assert len(cdb) <= 16
    return bytes([(0x80 if drive else 0) | len(cdb), direction]) + cdb.ljust(16, b"\x00") + data


def ata12(write_log, features, command, count=1):
    protocol = 5 if write_log else 4
    flags = 0x06 | (0 if write_log else 0x08)
    return bytes([0xA1, protocol << 1, flags, features, count, 0, 0x4F, 0xC2, SMART_DEVICE, command, 0, 0])


def drive_seeds():
    folder = "platform/sim/fuzz"
    write(folder, "drive/test-unit-ready", block(0, bytes(6), NONE))
    requests = {
        "capabilities": request(0x10, 0x00),
        "set-name": request(0x40, 0x01, b"\x80" + text("Renamed", 16)),
        "set-eco": request(0x61, 0x00, bytes([0x41, 0x05, 0xFE])),
        "buttons": request(0x20, 0x00),
        "raid-volume": request(0x50, 0x00, bytes([1, 0])),
        "identify-slot": request(0xA1, 0x01, bytes([0, 1])),
    }
    for name, sector in requests.items():
        # As a SMART WRITE LOG block carrying the sector, and as the sector the target answers.
        write(folder, "drive/write-log-" + name, block(0, ata12(True, 0xD6, 0xB0), TO_DEVICE, sector))
        write(folder, "drive/answer-" + name, block(0, bytes(6), NONE, sector[9:]))
    write(folder, "drive/read-log", block(0, ata12(False, 0xD5, 0xB0), FROM_DEVICE, bytes(512)))
    write(folder, "drive/identify", block(0, ata12(False, 0, 0xEC), FROM_DEVICE, bytes(512)))
    read10 = bytes([0x28, 0]) + struct.pack(">I", 17) + bytes([0]) + struct.pack(">H", 1) + bytes([0])
    read16 = bytes([0x88, 0]) + struct.pack(">Q", 0x5FFF) + struct.pack(">I", 1) + bytes([0, 0])
    write(folder, "drive/read10-1092", block(1, read10, FROM_DEVICE, bytes(512)))
    write(folder, "drive/read16-1092", block(1, read16, FROM_DEVICE, bytes(512)))
    bridge = {
        "version": bytes([0xE4, 0x06, 0, 0x07, 0xF0]),
        "read-configuration": bytes([0xE0, 0, 0, 0, 128]),
        "write-configuration": bytes([0xE1, 0, 0, 0, 128]),
        "write-image": bytes([0xE3, 0, 0, 0, 0]),
        "reset": bytes([0xE8, 0, 0, 0, 6]),
    }
    for name, cdb in bridge.items():
        direction = TO_DEVICE if cdb[0] in (0xE1, 0xE3) else FROM_DEVICE
        data = bytes(128)
        if cdb[0] == 0xE3:
            firmware = bytes(range(60))
            data = struct.pack("<H", len(firmware)) + firmware + bytes([60, sum(firmware) & 0xFF])
        write(folder, "drive/bridge-" + name, block(0, cdb.ljust(16, b"\x00"), direction, data))


# --- the driver's user client (kext/tests/KovixScsiType00Fuzzer.cpp: a selector, a length and
# that many bytes, per call) -------------------------------------------------------------------


def call(selector, data=b""):
    return bytes([selector, len(data)]) + data


def acquire(opcodes, key=0x3C):
    record = struct.pack("<HB", len(opcodes), key) + bytes(o ^ key for o in opcodes).ljust(32, b"\x00")
    return call(0, bytes(b ^ SCRAMBLE for b in record))


def srb(cdb, direction, length):
    record = cdb.ljust(16, b"\x00") + bytes([len(cdb), direction, 5, 0])
    record += struct.pack("<QI", 1 if length else 0, length)
    return call(2, record + bytes([4]))  # the last byte makes the status buffer 36 bytes


def kext_seeds():
    folder = "kext/tests"
    read_log = ata12(False, 0xD5, 0xB0)
    write_log = ata12(True, 0xD6, 0xB0)
    write(folder, "user_client/acquire-send-release",
          acquire([0x00, 0xA1]) + srb(bytes(6), 0, 0) + srb(write_log, 2, 512) + srb(read_log, 1, 512)
          + call(1))
    write(folder, "user_client/send-without-acquire", srb(bytes(6), 0, 0))
    write(folder, "user_client/undeclared-opcode", acquire([0x00]) + srb(read_log, 1, 512))
    write(folder, "user_client/polling-and-reopen",
          call(3) + acquire([0x28]) + call(4) + call(5) + acquire([0x28, 0x88]) + call(1) + call(1))
    write(folder, "user_client/unknown-method", call(6, bytes([9, 0, 0, 0])))


# --- registry entries (externals/Discovery/tests/fuzz/RegistryFillFuzzer.cpp: per property a
# choice byte, whose top bit puts it on the parent and whose rest picks the key, then a typed
# value) ---------------------------------------------------------------------------------------

KEYS = ["USB Serial Number", "idVendor", "idProduct", "USB Product Name", "Device Speed", "USBSpeed",
        "GUID", "Vendor_ID", "Unit_Spec_ID", "FireWire Product Name", "FireWire Vendor Name", "UID",
        "Device Vendor ID", "Device Model ID", "Device Model Name", "Device Vendor Name", "Whole",
        "BSD Name", "Size", "Preferred Block Size", "Device Characteristics", "Product Name",
        "Vendor Name"]


def key(name, parent=False):
    # The key is the choice byte modulo the key count, so a parent's key needs another byte.
    index = KEYS.index(name)
    return bytes([128 + (index - 128) % len(KEYS) if parent else index])


def string_value(value):
    data = value.encode("utf-8")
    return bytes([0, len(data) // 4, len(data) % 4]) + data


def int32_value(value):
    return bytes([1]) + struct.pack(">Q", value & 0xFFFFFFFF)


def int64_value(value):
    return bytes([2]) + struct.pack(">Q", value)


def bool_value(value):
    return bytes([3, 1 if value else 0])


def dict_value(*pairs):
    out = bytes([5])
    for name, value in pairs:
        out += bytes([KEYS.index(name)]) + value
    return out


def registry_seeds():
    folder = "externals/Discovery/tests/fuzz"
    write(folder, "registry_fill/usb-drive",
          key("USB Serial Number") + string_value("KVXDV0000001") + key("idVendor") + int32_value(USB_VENDOR)
          + key("idProduct") + int32_value(USB_PRODUCT) + key("USB Product Name") + string_value("Duvo")
          + key("Device Speed") + int32_value(3))
    write(folder, "registry_fill/firewire-drive",
          key("GUID") + int64_value(0x0A4B5C0000000002) + key("Vendor_ID") + int32_value(FIREWIRE_VENDOR)
          + key("Unit_Spec_ID") + int32_value(0x609E) + key("FireWire Product Name")
          + string_value("Kovix Quillo") + key("FireWire Vendor Name") + string_value("Kovix"))
    write(folder, "registry_fill/thunderbolt-switch",
          key("UID") + int64_value(0x0007000000000003) + key("Device Vendor ID")
          + int32_value(THUNDERBOLT_VENDOR) + key("Device Model ID") + int32_value(0x2F)
          + key("Device Model Name") + string_value("Octavo") + key("Device Vendor Name", parent=True)
          + string_value("Kovix"))
    write(folder, "registry_fill/whole-disk",
          key("Whole") + bool_value(True) + key("BSD Name") + string_value("disk4") + key("Size")
          + int64_value(2000398934016) + key("Preferred Block Size") + int64_value(512)
          + key("Device Characteristics", parent=True)
          + dict_value(("Product Name", string_value("Duvo")), ("Vendor Name", string_value("Kovix"))))
    write(folder, "registry_fill/partition",
          key("Whole") + bool_value(False) + key("BSD Name") + string_value("disk4s2") + key("Size")
          + int64_value(1999999999999) + key("BSD Name", parent=True) + string_value("disk4"))


# --- a settings file in the binary property-list layout, which no sample file of ours uses ---


def settings_seeds():
    settings = {
        "Enable_Login_Item": True,
        "Enable_Blink": False,
        "Language": "en",
        "KVXDV0000001": {"LEDStatus": True, "EcoMode": 3, "Mail1": "user@example.org"},
        "Empty": {},
        "Data": b"\x00\x01\x02",
    }
    folder = "common/fuzz"
    write(folder, "property_list/settings-binary.plist", plistlib.dumps(settings, fmt=plistlib.FMT_BINARY))
    write(folder, "property_list/settings.plist", plistlib.dumps(settings, fmt=plistlib.FMT_XML))
    agent = {"Label": "com.kovix.KovixQuorvelAgent", "RunAtLoad": True,
             "ProgramArguments": ["/Applications/Kovix Quorvel.app/Contents/Helpers/QRV.app/Contents/MacOS/QRV"]}
    write(folder, "property_list/launch-agent.plist", plistlib.dumps(agent, fmt=plistlib.FMT_XML))


# --- the uninstaller's icon (uninstaller/fuzz/WelcomeTextFuzzer.cpp puts "icns" in front of its
# input): the total length, then entries of type, length and data; small, since the shipped icon
# would make every input of the run as long as it ---------------------------------------------


def png(width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + b"\x2a\x5c\x8e" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def icon_seeds():
    entries = b""
    for kind, image in ((b"ic07", png(2, 2)), (b"ic08", png(4, 3)), (b"ic09", b"not an image")):
        entries += kind + struct.pack(">I", 8 + len(image)) + image
    write("uninstaller/fuzz", "welcome_text/icon-after-its-tag", struct.pack(">I", 8 + len(entries)) + entries)


if __name__ == "__main__":
    frame_seeds()
    reply_seeds()
    drive_seeds()
    kext_seeds()
    registry_seeds()
    settings_seeds()
    icon_seeds()
