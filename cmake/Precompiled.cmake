# What the build does to parse the heavy headers once and to compile fewer,
# larger translation units.
#
# Precompiled headers. Nearly every file includes Boost.Asio, Beast, JSON and
# spdlog through the project's headers; parsed again in every translation
# unit they were most of the build. cmake/precompiled/plimo.hpp (and, for the
# tests, plimo_test.hpp with GoogleTest) is compiled once per build directory
# by a small donor target, and every library, test, benchmark and fuzz target
# reuses that one file (REUSE_FROM). A header built in one configuration only
# fits translation units of the same configuration; each build directory has
# one configuration, so its sanitizer, fuzzing or ThreadSanitizer flags reach
# the donors as they reach everything else. clang refuses a precompiled header
# whose macros the user of it lacks, so every user links plimo_base, which
# carries the definitions the donors were built with; extra macros of a user
# are fine; GCC also wants the same warning flags (-Wpedantic changes its
# predefined macros), so the donors link plimo_warnings as every target does.
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them.
#
# Unity builds. PLIMO_UNITY (on by default) compiles each library's and test
# binary's files in batches of PLIMO_UNITY_BATCH: the templates and inline
# functions a batch shares (Asio's coroutine frames, JSON, fmt) are then
# instantiated and optimised once per batch instead of once per file. Files
# of one batch share a translation unit, so file-local helpers must have
# distinct names; -DPLIMO_UNITY=OFF is the plain build, one file at a time.

option(PLIMO_UNITY "Compile the libraries and tests in unity batches" ON)
set(PLIMO_UNITY_BATCH 8 CACHE STRING "Files per unity batch")
if(PLIMO_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC takes a .cpp included by a batch for a header, and then warns of
  # every type that holds a type of the file's anonymous namespace (Asio's
  # coroutine frames do), as if two files could see different definitions.
  target_compile_options(plimo_warnings INTERFACE -Wno-subobject-linkage)
endif()

# The usage requirements every project translation unit shares, and so the
# ones the precompiled headers are built with: the project's include root,
# Asio and Beast compiled separately (in common/net/asio_beast_src.cpp), and the
# headers and definitions of Boost.JSON, Boost.URL, spdlog and OpenSSL.
add_library(plimo_base INTERFACE)
target_include_directories(plimo_base INTERFACE ${PROJECT_SOURCE_DIR}/backend)
target_compile_definitions(plimo_base INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  SPDLOG_FMT_EXTERNAL
  # The release, compared as text with the bundle's VERSION file and the desktop shell.
  PLIMO_VERSION="${PROJECT_VERSION}")
target_link_libraries(plimo_base INTERFACE
  plimo::boost_json plimo::boost_url plimo::spdlog plimo::openssl Threads::Threads)
# -pthread on every compile: the desktop toolkit's and libsecret's flags carry
# it, and a precompiled header and its users must agree on it. (With glibc's
# threads in libc itself it changes nothing else.)
target_compile_options(plimo_base INTERFACE -pthread)
# fmt's formatting loop, which the precompiled header declares instantiated
# elsewhere, made once (cmake/precompiled/fmt_instances.cpp says why not
# the fmt library's) and linked by every project target.
add_library(plimo_fmt_instances STATIC ${PROJECT_SOURCE_DIR}/cmake/precompiled/fmt_instances.cpp)
target_link_libraries(plimo_fmt_instances PRIVATE plimo::spdlog)
target_link_libraries(plimo_base INTERFACE plimo_fmt_instances)

# The tests' own files (test bodies, fixtures, stand-in servers in them) are
# compiled without optimisation: optimising them was half of the build's time,
# and what they test is the libraries', compiled as the program is. (A template
# or inline function a test instantiates too may then run unoptimised in the
# test binary, as under the sanitizers; nothing may depend on that speed.)
option(PLIMO_OPTIMIZE_TESTS "Optimise the tests' own files as the libraries are" OFF)
add_library(plimo_test_code INTERFACE)
if(NOT PLIMO_OPTIMIZE_TESTS)
  target_compile_options(plimo_test_code INTERFACE -O0)
endif()

set(PLIMO_PCH_DIR ${PROJECT_SOURCE_DIR}/cmake/precompiled)
if(NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
  add_library(plimo_pch OBJECT ${PLIMO_PCH_DIR}/donor.cpp)
  target_link_libraries(plimo_pch PRIVATE plimo_base plimo_warnings)
  target_precompile_headers(plimo_pch PRIVATE ${PLIMO_PCH_DIR}/plimo.hpp)
  if(PLIMO_BUILD_TESTS)
    add_library(plimo_pch_test OBJECT ${PLIMO_PCH_DIR}/donor.cpp)
    target_link_libraries(plimo_pch_test PRIVATE plimo_base plimo_warnings plimo_test_code GTest::gtest GTest::gmock)
    target_precompile_headers(plimo_pch_test PRIVATE ${PLIMO_PCH_DIR}/plimo_test.hpp)
  endif()
endif()

# `plimo_compile_alone(file...)`: files that instantiate most of Beast's
# WebSocket, TLS or HTTP machinery on their own, each among the longest steps
# of the build. They share little with their neighbours, and in a batch they
# would make it the step everything waits for; they stay one file a step.
function(plimo_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# `plimo_compile_fast(target [TEST] [NO_PCH] [NO_UNITY])`: the target reuses
# the precompiled header (with TEST: the tests' one, and the tests' flags;
# with NO_PCH: none) and, unless NO_UNITY, is compiled in unity batches. The
# target must link plimo_base, directly or through vyn_common.
function(plimo_compile_fast target)
  cmake_parse_arguments(ARG "TEST;NO_PCH;NO_UNITY" "" "" ${ARGN})
  if(ARG_TEST)
    target_link_libraries(${target} PRIVATE plimo_test_code)
  endif()
  if(NOT CMAKE_DISABLE_PRECOMPILE_HEADERS AND NOT ARG_NO_PCH)
    if(ARG_TEST)
      target_precompile_headers(${target} REUSE_FROM plimo_pch_test)
    else()
      target_precompile_headers(${target} REUSE_FROM plimo_pch)
    endif()
  endif()
  if(PLIMO_UNITY AND NOT ARG_NO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${PLIMO_UNITY_BATCH})
    # A file the fuzz targets compile again, instrumented, stays out of the
    # batches (fuzz/CMakeLists.txt says why).
    get_property(fuzzed GLOBAL PROPERTY PLIMO_FUZZED_SOURCES)
    if(fuzzed)
      get_target_property(sources ${target} SOURCES)
      foreach(source IN LISTS sources)
        cmake_path(ABSOLUTE_PATH source OUTPUT_VARIABLE path)
        if(path IN_LIST fuzzed)
          set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endif()
  endif()
endfunction()
