# The vendor command set: request builders, reply checks and value helpers on their own, then
# every command through the real transports to the simulated drives of commands/hardware.
kovix_add_gtest(utilities_command_sectors_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands/CommandSectorsTest.cpp
    LIBS kovix_utilities)
if(TARGET kovix_platform_sim)
    kovix_add_gtest(utilities_commands_tests
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands/CommandsTest.cpp
        LIBS kovix_utilities kovix_platform_sim kovix_hardware_config kovix_test_refused_keys)
    target_compile_definitions(utilities_commands_tests PRIVATE
        KOVIX_COMMANDS_HARDWARE="${CMAKE_CURRENT_LIST_DIR}/commands/hardware/commands.xml")
endif()

if(TARGET kovix_platform_sim)
    kovix_add_fuzzer(utilities_fuzz_command_replies
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands/FuzzCommandReplies.cpp
        LIBS kovix_utilities kovix_platform_sim kovix_hardware_config
        SEEDS commands/corpus/command_replies)
endif()
