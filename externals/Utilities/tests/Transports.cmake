# The drive transports: record builders, and exchanges through the simulated registry and the
# pass-through driver down to the simulated drives of transports/hardware.
if(TARGET kovix_utilities AND TARGET kovix_platform_sim)
    kovix_add_gtest(kovix_transports_tests
        SOURCES transports/TransportBuildersTest.cpp transports/TransportsTest.cpp
        LIBS kovix_utilities kovix_platform_sim kovix_test_refused_keys)
    target_compile_definitions(kovix_transports_tests PRIVATE
        KOVIX_TRANSPORTS_HARDWARE="${CMAKE_CURRENT_SOURCE_DIR}/transports/hardware/transports.xml")
endif()
