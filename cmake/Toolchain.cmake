# Compiler settings shared by every target: warnings, sanitizers, fuzzing,
# ccache.
#
# The compiler is Debian's clang-16 with libstdc++ (chosen in the top-level
# CMakeLists.txt before project()). GCC 12 miscompiles C++20 coroutines: a
# lambda with captures or an aggregate temporary built inside a co_await
# expression is destroyed twice, a co_await in a condition misbehaves. clang
# builds Asio and Beast cleanly, about as fast, and brings libFuzzer. GCC 12
# still builds the tree (CXX=g++ on a fresh build dir) while its code keeps to
# the conventions in common/async/event_loop.hpp.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Precompiled headers and ccache only cooperate when ccache may ignore the
  # pch's timestamps and the compiler's time macros.
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CCACHE_PROGRAM}")
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang-16 takes the friend declaration of Beast 1.81's ssl_stream
  # async_teardown, whose handler parameter is constrained by a concept, and
  # its definition for two templates (a clang 16 regression), so closing a
  # WebSocket over TLS is an ambiguous call. A plain template parameter there
  # loses only the constraint's check. Every translation unit must agree.
  add_compile_definitions(BOOST_BEAST_ASYNC_TPARAM1=typename)
endif()

# Debug information: line tables by default, which is what the tests' stack
# traces, the sanitizers' reports and a profiler read. Full debug information
# (types and variables, for a debugger) cost a sixth more compile time on the
# heaviest files and made most of every link's input; PLIMO_FULL_DEBUG_INFO=ON
# brings it back.
option(PLIMO_FULL_DEBUG_INFO "Full debug information (types and variables) instead of line tables" OFF)
if(NOT PLIMO_FULL_DEBUG_INFO AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  foreach(config RELWITHDEBINFO DEBUG)
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-gline-tables-only\\2" CMAKE_CXX_FLAGS_${config} "${CMAKE_CXX_FLAGS_${config}}")
  endforeach()
endif()

# The linker: LLVM's lld, quicker than the system's ld.bfd on binaries of this
# size. clang is pointed at lld-16 itself: the plain "ld.lld" on PATH may be
# another release's.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  find_program(PLIMO_LLD NAMES ld.lld-16 ld.lld)
  if(PLIMO_LLD)
    add_link_options(--ld-path=${PLIMO_LLD})
    # Each function in a section of its own, so that vyn-backend's link can
    # put the ones its start and an idle session run side by side
    # (backend/startup-order.txt) instead of leaving them where their files
    # fell in 13 MiB of code.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-ffunction-sections>)
  endif()
endif()

# Inline member functions stay inside the binary that compiled them. An
# executable otherwise exports its copies of those it shares with a C++
# library it loads, and the library's own calls bind to them: WebKitGTK's
# JavaScriptCore released its shared pointers through the window's copy of
# the standard library's, which under UBSan checks the type of objects that
# the library (built without RTTI) made, and misfires.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)

add_library(plimo_warnings INTERFACE)
target_compile_options(plimo_warnings INTERFACE -Wall -Wextra -Wpedantic
  -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 pairs the class-specific operator new and delete of Asio's
  # coroutine frames wrongly once it inlines the frame allocator (a coroutine
  # that starts a parallel group, for one) and calls the pair mismatched.
  target_compile_options(plimo_warnings INTERFACE -Wno-mismatched-new-delete)
endif()
if(PLIMO_WERROR)
  target_compile_options(plimo_warnings INTERFACE -Werror)
endif()

if(PLIMO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PLIMO_FUZZ needs clang (libFuzzer)")
  endif()
  if(PLIMO_TSAN)
    message(FATAL_ERROR "PLIMO_FUZZ brings AddressSanitizer, which cannot run beside ThreadSanitizer")
  endif()
  # The fuzz targets instrument only their parsers' files (fuzz/).
endif()

if(PLIMO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # GCC's flow analysis misfires on sanitizer-instrumented code (inlined
  # boost::optional and std::function in Beast and libstdc++ headers, and the
  # class-specific operator new/delete pair of Asio's coroutine frames, see
  # above); the normal build keeps -Wmaybe-uninitialized.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized -Wno-mismatched-new-delete)
  endif()
endif()
if(PLIMO_TSAN)
  # ThreadSanitizer does not model standalone fences, and Asio's reference
  # counts (release decrement + acquire fence) would show as races; its
  # portable counters use plain atomic read-modify-writes instead.
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Asio's handler invocation ends in a std::atomic_thread_fence, which GCC
  # warns that ThreadSanitizer does not model; its locks are what order the
  # handlers, and those it does model.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(plimo_warnings INTERFACE -Wno-tsan)
  endif()
endif()

# What every test process (and what it starts) needs under ThreadSanitizer:
# the suppressions and, when there is one, the symbolizer by its real path.
# Left to look on PATH itself, the runtime refuses Debian's llvm-symbolizer
# link, and every frame of a report reads "<null>".
set(PLIMO_SANITIZER_TEST_ENV "")
if(PLIMO_TSAN)
  set(options "suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan-suppressions.txt")
  find_program(PLIMO_LLVM_SYMBOLIZER NAMES llvm-symbolizer-16 llvm-symbolizer)
  if(PLIMO_LLVM_SYMBOLIZER)
    file(REAL_PATH "${PLIMO_LLVM_SYMBOLIZER}" symbolizer)
    string(APPEND options " external_symbolizer_path=${symbolizer}")
  endif()
  set(PLIMO_SANITIZER_TEST_ENV "TSAN_OPTIONS=string_append: ${options}")
endif()

# Gives tests added with add_test (not through plimo_add_tests) the same
# sanitizer environment: `plimo_sanitizer_test_env(test... [WINDOW_TOOLKIT])`.
# WINDOW_TOOLKIT is for tests of the window program, nearly all of whose
# threads run in the desktop toolkit's libraries (GTK, WebKitGTK and a
# hundred more), none of them instrumented: ThreadSanitizer then passes over
# whatever those libraries do, and checks the program's own code.
function(plimo_sanitizer_test_env)
  cmake_parse_arguments(ARG "WINDOW_TOOLKIT" "" "" ${ARGN})
  if(PLIMO_SANITIZER_TEST_ENV)
    set_property(TEST ${ARG_UNPARSED_ARGUMENTS} APPEND PROPERTY ENVIRONMENT_MODIFICATION
      "${PLIMO_SANITIZER_TEST_ENV}")
    if(PLIMO_TSAN AND ARG_WINDOW_TOOLKIT)
      set_property(TEST ${ARG_UNPARSED_ARGUMENTS} APPEND PROPERTY ENVIRONMENT_MODIFICATION
        "TSAN_OPTIONS=string_append: ignore_noninstrumented_modules=1")
    endif()
  endif()
endfunction()

# The tests of one library: `plimo_add_tests(lib SOURCES a_test.cpp ... DEPS ...)`
# compiles every `<module>_test.cpp` into one binary, `<lib>_test`, whose
# cases CTest discovers.
function(plimo_add_tests lib)
  cmake_parse_arguments(ARG "OWN_PCH" "" "SOURCES;DEPS" ${ARGN})
  if(NOT PLIMO_BUILD_TESTS OR NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${lib}_test ${ARG_SOURCES})
  target_link_libraries(${lib}_test PRIVATE ${lib} ${ARG_DEPS} plimo_warnings
    GTest::gtest GTest::gmock GTest::gtest_main)
  # OWN_PCH: a library outside the backend's (no Asio in it) precompiles
  # GoogleTest alone; the shared test header needs the backend's libraries.
  if(ARG_OWN_PCH)
    target_precompile_headers(${lib}_test PRIVATE <gtest/gtest.h>)
    plimo_compile_fast(${lib}_test TEST NO_PCH)
  else()
    plimo_compile_fast(${lib}_test TEST)
  endif()
  # Test suites whose name ends in "Integration" start real programs or
  # servers; everything else is a unit test.
  set(env)
  if(PLIMO_SANITIZER_TEST_ENV)
    set(env ENVIRONMENT_MODIFICATION "${PLIMO_SANITIZER_TEST_ENV}")
  endif()
  gtest_discover_tests(${lib}_test
    TEST_FILTER "-*Integration*"
    PROPERTIES LABELS unit TIMEOUT 120 ${env}
    DISCOVERY_TIMEOUT 60)
  gtest_discover_tests(${lib}_test
    TEST_FILTER "*Integration*"
    PROPERTIES LABELS integration TIMEOUT 300 ${env}
    DISCOVERY_TIMEOUT 60)
endfunction()

# `plimo_test_programs(test program...)`: programs a test binary starts. They
# are built before the test binary links, not before its files compile:
# add_dependencies would hold every file of the test back until the programs,
# and so most of the backend, were built. (Ninja: LINK_DEPENDS orders by file.)
function(plimo_test_programs target)
  foreach(program IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:${program}>")
  endforeach()
endfunction()

# Tests that run the stand-in program `plimo-stand-ins` get its path as
# PLIMO_STAND_INS_PATH. A sanitizer build may name one built elsewhere
# instead of building the stand-ins itself.
set(PLIMO_STAND_INS_PROGRAM "" CACHE FILEPATH "plimo-stand-ins for the tests that run it (empty: build it)")
function(plimo_tests_use_stand_ins target)
  if(NOT TARGET ${target})
    return()
  endif()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools)
  if(PLIMO_STAND_INS_PROGRAM)
    target_compile_definitions(${target} PRIVATE PLIMO_STAND_INS_PATH="${PLIMO_STAND_INS_PROGRAM}")
  else()
    plimo_test_programs(${target} plimo-stand-ins)
    target_compile_definitions(${target} PRIVATE PLIMO_STAND_INS_PATH="$<TARGET_FILE:plimo-stand-ins>")
  endif()
endfunction()
