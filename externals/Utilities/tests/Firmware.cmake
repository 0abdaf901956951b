# The bridge-chip firmware code: the ASMedia 105x/1153 chips, the 1092 and the updater manager,
# through the real transports and the pass-through driver to the simulated chips of
# firmware/hardware.
if(TARGET kovix_utilities AND TARGET kovix_platform_sim)
    kovix_add_gtest(kovix_firmware_tests
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/firmware/FirmwareChipAsmediaTest.cpp
                ${CMAKE_CURRENT_LIST_DIR}/firmware/FirmwareChipAsmedia1092Test.cpp
        LIBS kovix_utilities kovix_platform_sim kovix_platform_system kovix_test_refused_keys)
    target_compile_definitions(kovix_firmware_tests PRIVATE
        KOVIX_FIRMWARE_HARDWARE="${CMAKE_CURRENT_LIST_DIR}/firmware/hardware/firmware.xml")
endif()
