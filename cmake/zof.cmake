# Project-wide compile settings and helpers for libraries, tests and fuzz targets.
#
# Tests exist only in trees built with the test hooks (shortened time limits,
# fault injection), and those hooks only in trees with tests: the programs a
# user runs come from a tree without either (scripts/run.sh uses build/).
set(ZOF_TESTS ${ZOF_TEST_HOOKS})
if(ZOF_TESTS)
  include(GoogleTest)
  find_package(GTest REQUIRED)
endif()
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

add_library(zof_options INTERFACE)
target_compile_options(zof_options INTERFACE
  -Wall -Wextra -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wno-unused-parameter -Wimplicit-fallthrough)
if(ZOF_WERROR)
  target_compile_options(zof_options INTERFACE -Werror)
endif()
if(ZOF_SANITIZE)
  target_compile_options(zof_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                               -fno-sanitize-recover=undefined)
  target_link_options(zof_options INTERFACE -fsanitize=address,undefined)
endif()
if(ZOF_FUZZ)
  # Coverage feedback for the libraries too, not only the fuzz entry points;
  # without it the fuzzer cannot see into the code under test.
  target_compile_options(zof_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
if(ZOF_TEST_HOOKS)
  target_compile_definitions(zof_options INTERFACE ZOF_TEST_HOOKS=1)
endif()
# Trees that exist to run tests or fuzz targets keep line tables only: a
# failing test's or a sanitizer's backtrace needs no more, and full debug
# information cost a third of their compile time (the coroutine-heavy files
# most). The programs users get (build/) keep full -g. Comes after the
# build type's -g, and the last level given wins.
if(ZOF_TESTS OR ZOF_FUZZ)
  target_compile_options(zof_options INTERFACE -g1)
endif()
# Asio and Beast are compiled once (src/base/asio.cpp, src/relay/beast.cpp)
# instead of in every file that includes them.
target_compile_definitions(zof_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  ZOF_VERSION="${PROJECT_VERSION}")
target_include_directories(zof_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zof_options INTERFACE Threads::Threads)

# g++ 12 reports its own std::string operator+ on long strings as an
# out-of-bounds copy or overflow (known false positives of -Warray-bounds and
# -Wstringop-overflow); tests build many such strings. Linked after
# zof_options, so it comes after -Wall.
add_library(zof_test_options INTERFACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(zof_test_options INTERFACE -Wno-array-bounds -Wno-stringop-overflow)
endif()

# Precompiled headers: one for the libraries and one for the tests, each
# built once and reused by every target (cmake/pch/). The fuzz entry points
# start without one (clang insists that a PCH and its users share every flag,
# and they add -fsanitize=fuzzer); the code they call uses it like any other.
option(ZOF_PCH "Precompiled headers for the common heavy headers" ON)
if(ZOF_PCH)
  # A PCH that the compiler cannot use is an error here, not a silent slowdown.
  target_compile_options(zof_options INTERFACE -Winvalid-pch)
  add_library(zof_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/pch.cpp)
  target_link_libraries(zof_pch PUBLIC zof_options)
  target_precompile_headers(zof_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/common.hpp)
  if(ZOF_TESTS)
    add_library(zof_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/pch.cpp)
    target_link_libraries(zof_test_pch PUBLIC zof_options GTest::gtest GTest::gmock)
    target_precompile_headers(zof_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/tests.hpp)
  endif()
endif()

# zof_use_pch(TARGET pch-target): TARGET's files start from that PCH.
function(zof_use_pch name pch)
  if(ZOF_PCH)
    target_precompile_headers(${name} REUSE_FROM ${pch})
  endif()
endfunction()

# zof_library(NAME SOURCES ... DEPS ...)
function(zof_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC zof_options ${ARG_DEPS})
  zof_use_pch(${name} zof_pch)
endfunction()

# zof_test(NAME SOURCES ... DEPS ...): one GoogleTest binary; each test case is
# discovered when CTest runs, so `ctest -j` spreads them over the cores.
function(zof_test name)
  if(NOT ZOF_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zof_options ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  zof_use_pch(${name} zof_test_pch)
  target_link_libraries(${name} PRIVATE zof_test_options)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "ZOF_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data")
endfunction()

# zof_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer entry point, only in the
# fuzzing build (clang, -DZOF_FUZZ=ON).
function(zof_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ZOF_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE zof_options ${ARG_DEPS})
    # scripts/fuzz.sh runs every target from the top of the build tree.
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
    set_property(GLOBAL APPEND PROPERTY ZOF_FUZZ_TARGETS ${name})
  endif()
endfunction()
