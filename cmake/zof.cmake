# Project-wide compile settings and helpers for libraries, tests and fuzz targets.
include(GoogleTest)
find_package(GTest REQUIRED)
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
target_compile_definitions(zof_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC
  ZOF_VERSION="${PROJECT_VERSION}")
target_include_directories(zof_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zof_options INTERFACE Threads::Threads)

# zof_library(NAME SOURCES ... DEPS ...)
function(zof_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC zof_options ${ARG_DEPS})
endfunction()

# zof_test(NAME SOURCES ... DEPS ...): one GoogleTest binary; each test case is
# discovered when CTest runs, so `ctest -j` spreads them over the cores.
function(zof_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zof_options ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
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
