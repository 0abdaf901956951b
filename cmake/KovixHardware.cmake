# The maker's hardware identity: vendor ids, the driver's accepted product ids and FireWire
# model names, and the pass-through scramble byte. One place, shared by discovery, the
# known-model registry, the driver's probe and the simulated hardware.

set(KOVIX_USB_VENDOR_ID 0x3A5C)
set(KOVIX_FIREWIRE_VENDOR_ID 0x0A4B5C)
set(KOVIX_PCI_VENDOR_ID 0x1DA5)
set(KOVIX_THUNDERBOLT_VENDOR_ID 7)
set(KOVIX_VENDOR_NAME "Kovix")
set(KOVIX_PASSTHROUGH_SCRAMBLE 0x5A)

# Accepted USB product ids: the range 0x5A00..0x5A4A (75 ids) less the odd ids
# 0x5A01..0x5A39 (29 ids), which are other product lines.
set(KOVIX_USB_PRODUCT_FIRST 0x5A00)
set(KOVIX_USB_PRODUCT_LAST 0x5A4A)
set(_accepted "")
math(EXPR _first "${KOVIX_USB_PRODUCT_FIRST}")
math(EXPR _last "${KOVIX_USB_PRODUCT_LAST}")
foreach(id RANGE ${_first} ${_last})
    math(EXPR _odd "${id} % 2")
    if(_odd EQUAL 1 AND id LESS_EQUAL 23097) # 23097 == 0x5A39
        continue()
    endif()
    math(EXPR _hex "${id}" OUTPUT_FORMAT HEXADECIMAL)
    list(APPEND _accepted "${_hex}")
endforeach()
list(JOIN _accepted ", " KOVIX_USB_ACCEPTED_PRODUCT_IDS)
list(LENGTH _accepted KOVIX_USB_ACCEPTED_PRODUCT_COUNT)

set(KOVIX_FIREWIRE_MODEL_NAMES
    "Kovix FW800 Drive" "Kovix FW400 Drive" "Kovix Quillo" "Kovix Quillo FW"
    "Kovix Duvo FW" "Kovix Slate FW" "Kovix Pocket FW" "Kovix Mobile FW"
    "Kovix Desk FW" "Kovix Trio FW")
set(_names "")
foreach(name IN LISTS KOVIX_FIREWIRE_MODEL_NAMES)
    string(APPEND _names "    \"${name}\",\n")
endforeach()
set(KOVIX_FIREWIRE_MODEL_NAME_LINES "${_names}")
list(LENGTH KOVIX_FIREWIRE_MODEL_NAMES KOVIX_FIREWIRE_MODEL_COUNT)

set(KOVIX_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/KovixHardwareConfig.h.in
               ${KOVIX_GENERATED_INCLUDE_DIR}/KovixHardwareConfig.h @ONLY)
add_library(kovix_hardware_config INTERFACE)
target_include_directories(kovix_hardware_config INTERFACE ${KOVIX_GENERATED_INCLUDE_DIR})
