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

# Hand-overs made through Qt, told to the thread checker (checker/HandOff.h); empty elsewhere.
add_library(kovix_handoff INTERFACE)
target_include_directories(kovix_handoff INTERFACE ${CMAKE_CURRENT_LIST_DIR}/checker)

# kovix_warnings(target): our own code compiles with -Wall -Wextra.
function(kovix_warnings target)
    target_compile_options(${target} PRIVATE ${KOVIX_WARNINGS})
endfunction()

# kovix_sanitizer_runtime(target): what a program of a sanitizer build carries: in the address
# build, the leak checker's suppressions for a program that runs the framework application; in
# the thread build, the clone that keeps Qt's process children from blinding the checker (see
# ThreadSanitizerRuntime.cpp).
function(kovix_sanitizer_runtime target)
    if(KOVIX_SANITIZE STREQUAL "address")
        target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/LeakSuppressions.cpp)
    elseif(KOVIX_SANITIZE STREQUAL "thread")
        target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/ThreadSanitizerRuntime.cpp)
        target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
    endif()
endfunction()

# ThreadSanitizer suppressions: a module keeps its own beside its tests (tests/tsan.supp), each
# by name with the reason beside it; those of Qt and glib, which every program meets, are in
# cmake/tsan.supp. The runtime reads a single file, so in the thread build the files are gathered
# into one, written once every module is configured; an entry names a function, so it matches
# only where that code runs, in whichever module's test.
set(KOVIX_TSAN_SUPPRESSIONS ${PROJECT_BINARY_DIR}/tsan.supp)
set(KOVIX_TSAN_LIBRARY_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/tsan.supp)

function(kovix_gather_tsan_suppressions)
    get_property(files GLOBAL PROPERTY KOVIX_TSAN_SUPPRESSION_FILES)
    list(PREPEND files ${KOVIX_TSAN_LIBRARY_SUPPRESSIONS})
    set(content "# Gathered by the build from every module's tests/tsan.supp; edit those.\n")
    foreach(file IN LISTS files)
        file(READ ${file} entries)
        file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${file})
        string(APPEND content "\n# ${name}\n${entries}")
    endforeach()
    file(WRITE ${KOVIX_TSAN_SUPPRESSIONS} "${content}")
endfunction()

if(KOVIX_SANITIZE STREQUAL "thread")
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${KOVIX_TSAN_LIBRARY_SUPPRESSIONS})
    cmake_language(DEFER CALL kovix_gather_tsan_suppressions)
endif()

# kovix_sanitizer_test_properties(<var>): test properties, for gtest_discover_tests' PROPERTIES
# or set_tests_properties, that run a test with the sanitizer's suppressions; empty outside the
# thread build. Also takes the calling folder's tsan.supp into the gathered file. What TSAN_OPTIONS
# already holds is kept.
function(kovix_sanitizer_test_properties var)
    set(properties "")
    if(KOVIX_SANITIZE STREQUAL "thread")
        set(file ${CMAKE_CURRENT_SOURCE_DIR}/tsan.supp)
        if(EXISTS ${file})
            get_property(files GLOBAL PROPERTY KOVIX_TSAN_SUPPRESSION_FILES)
            if(NOT file IN_LIST files)
                set_property(GLOBAL APPEND PROPERTY KOVIX_TSAN_SUPPRESSION_FILES ${file})
                set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
            endif()
        endif()
        set(properties ENVIRONMENT_MODIFICATION
            "TSAN_OPTIONS=string_append: suppressions='${KOVIX_TSAN_SUPPRESSIONS}'")
    endif()
    set(${var} ${properties} PARENT_SCOPE)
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
    kovix_sanitizer_runtime(${name})
    kovix_sanitizer_test_properties(sanitizer)
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" ${sanitizer} TIMEOUT 600)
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
