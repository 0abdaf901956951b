# Shared build helpers: warnings, sanitizers and test registration.

set(KOVIX_WARNINGS -Wall -Wextra)

if(KOVIX_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(KOVIX_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(NOT KOVIX_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KOVIX_SANITIZE must be empty, thread or address")
endif()

if(KOVIX_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "KOVIX_FUZZ needs clang: configure with CC=clang CXX=clang++")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
if(FALSE)
    message(FATAL_ERROR "KOVIX_SANITIZE must be empty, thread or address")
endif()

# kovix_warnings(target): our own code compiles with -Wall -Wextra.
function(kovix_warnings target)
    target_compile_options(${target} PRIVATE ${KOVIX_WARNINGS})
endfunction()

# kovix_leak_suppressions(target): in the address build, the leak checker's suppressions for a
# program that runs the framework application.
function(kovix_leak_suppressions target)
    if(KOVIX_SANITIZE STREQUAL "address")
        target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/LeakSuppressions.cpp)
    endif()
endfunction()

# kovix_add_gtest(name SOURCES ... LIBS ... [QT_MAIN])
# One test program; QT_MAIN gives it a main() that creates a QCoreApplication, so that
# Qt signals, timers and sockets work inside the test bodies.
function(kovix_add_gtest name)
    cmake_parse_arguments(ARG "QT_MAIN;GUI_MAIN" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    kovix_warnings(${name})
    if(ARG_GUI_MAIN)
        target_link_libraries(${name} PRIVATE kovix_gtest_gui_main)
    elseif(ARG_QT_MAIN)
        target_link_libraries(${name} PRIVATE kovix_gtest_qt_main)
    else()
        target_link_libraries(${name} PRIVATE GTest::gtest_main)
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
    kovix_leak_suppressions(${name})
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 600)
endfunction()

# kovix_add_fuzzer(name SOURCES ... LIBS ... SEEDS ...): a libFuzzer target, built only with
# KOVIX_FUZZ. SEEDS are the files and folders (relative to the calling folder) whose inputs a run
# starts from; the build lists every target with its seeds in fuzzers.txt for scripts/fuzz.sh.
function(kovix_add_fuzzer name)
    if(NOT KOVIX_FUZZ)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;SEEDS" ${ARGN})
    if(NOT ARG_SEEDS)
        message(FATAL_ERROR "fuzz target ${name} names no seeds")
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    set(line "${name}\t$<TARGET_FILE:${name}>")
    foreach(seed IN LISTS ARG_SEEDS)
        get_filename_component(seed "${seed}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        if(NOT EXISTS "${seed}")
            message(FATAL_ERROR "fuzz target ${name}: no seed ${seed}")
        endif()
        string(APPEND line "\t${seed}")
    endforeach()
    set_property(GLOBAL APPEND PROPERTY KOVIX_FUZZERS "${line}")
endfunction()

# Called once at the end of the top folder: writes fuzzers.txt, one target a line (name, program,
# seeds), separated by tabs.
function(kovix_write_fuzzer_list)
    if(NOT KOVIX_FUZZ)
        return()
    endif()
    get_property(fuzzers GLOBAL PROPERTY KOVIX_FUZZERS)
    list(JOIN fuzzers "\n" lines)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.txt CONTENT "${lines}\n")
endfunction()

# Test mains shared by every module's tests.
add_library(kovix_gtest_qt_main STATIC ${CMAKE_CURRENT_LIST_DIR}/testmain/QtGTestMain.cpp)
target_link_libraries(kovix_gtest_qt_main PUBLIC Qt6::Core GTest::gtest)
target_include_directories(kovix_gtest_qt_main PUBLIC ${CMAKE_CURRENT_LIST_DIR}/testmain)
# Tests that need a vendor command to succeed link this: it counts the documented runs of refused
# acquire keys (see KovixRefusedKeys.h).
add_library(kovix_test_refused_keys STATIC ${CMAKE_CURRENT_LIST_DIR}/testmain/KovixRefusedKeys.cpp)
target_include_directories(kovix_test_refused_keys PUBLIC ${CMAKE_CURRENT_LIST_DIR}/testmain)
target_link_libraries(kovix_test_refused_keys PUBLIC ${CMAKE_DL_LIBS})
add_library(kovix_gtest_gui_main STATIC ${CMAKE_CURRENT_LIST_DIR}/testmain/QtGTestMain.cpp)
target_compile_definitions(kovix_gtest_gui_main PRIVATE KOVIX_TEST_GUI_MAIN)
target_link_libraries(kovix_gtest_gui_main PUBLIC Qt6::Widgets GTest::gtest)
target_include_directories(kovix_gtest_gui_main PUBLIC ${CMAKE_CURRENT_LIST_DIR}/testmain)
