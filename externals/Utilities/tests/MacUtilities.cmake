# Tests of the registry property helpers.
if(TARGET kovix_macutilities)
    kovix_add_gtest(kovix_macutilities_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/MacUtilitiesTest.cpp
        LIBS kovix_macutilities)
endif()
