# Helpers that give every target of ours the same flags.

# Warnings are errors on our own code only (never on system headers).
function(orv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# A test's own code is compiled at -O1: most of its compile time is spent optimising assertion
# macros and fixtures, which changes nothing a test proves. The code under test stays in its
# libraries, built with the build type's flags. Applies to optimised build types only.
function(orv_test_code_optimisation target)
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# Unity builds: a library's or a test program's sources are compiled in batches of eight, one
# translation unit per batch, so the heavy headers (JSON, fmt, Asio, GoogleTest) are parsed and
# their templates instantiated once per batch rather than once per file. File-local names of a
# batch share one scope (a test file keeps its fixtures and cases in its anonymous namespace):
# scripts/unity-names.py (run by build.sh) fails on a file-local name that another file of the
# same batch also spells. ORV_UNITY_BUILD=OFF compiles file by file (quicker single-file edits).
option(ORV_UNITY_BUILD "Compile the libraries' and tests' sources in batches (unity build)" ON)
function(orv_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${ORV_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 8)
endfunction()

# orv_library(name SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# A static library whose public headers live in <dir>/include.
function(orv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  orv_warnings(${name})
  orv_unity(${name})
endfunction()

# orv_test(name SOURCES ... DEPS ... [LABELS ...])
# A GoogleTest executable registered with CTest (one CTest entry per test case).
function(orv_test name)
  if(NOT ORV_BUILD_TESTS OR ORV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  orv_warnings(${name})
  orv_test_code_optimisation(${name})
  orv_unity(${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  # Tests find the source tree (fixtures) and the build tree (programs) through these.
  target_compile_definitions(${name} PRIVATE
    ORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# orv_benchmark(name SOURCES ... DEPS ...): a Google Benchmark program, built but never run as a test.
function(orv_benchmark name)
  if(NOT ORV_BUILD_TESTS OR ORV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  orv_warnings(${name})
endfunction()

# orv_fuzzer(name SOURCES ... DEPS ... [SECONDS n]): a libFuzzer target, built only in the
# clang fuzz build, and registered as a CTest entry that runs it for a bounded time.
function(orv_fuzzer name)
  if(NOT ORV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "SECONDS" "SOURCES;DEPS;CORPUS" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 45)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  orv_warnings(${name})
  set(corpus_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
            $<TARGET_FILE:${name}> -max_total_time=${A_SECONDS} -timeout=10 -rss_limit_mb=2048
            ${corpus_dir} ${A_CORPUS})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS fuzz)
  file(MAKE_DIRECTORY ${corpus_dir})
endfunction()
