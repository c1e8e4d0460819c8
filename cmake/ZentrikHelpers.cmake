# Small helpers shared by every folder: warnings, one function per test,
# benchmark and fuzzer.

# The project's own code builds warning-free; clang also checks the
# thread-safety annotations (media/common/thread_annotations.h).
function(zentrik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Werror=thread-safety)
  endif()
endfunction()

# zentrik_library(name SOURCES ... DEPS ...): one static library per folder.
function(zentrik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  zentrik_warnings(${name})
endfunction()

# Tests and benchmarks that stream the sample clip find it here.
set(ZENTRIK_CLIP_PATH "${PROJECT_SOURCE_DIR}/testdata/clip.h264")

# zentrik_test(name SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s]): a gtest
# executable registered with ctest under its own name.
function(zentrik_test name)
  if(NOT ZENTRIK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main
                                        Threads::Threads)
  target_compile_definitions(${name} PRIVATE ZENTRIK_CLIP_PATH="${ZENTRIK_CLIP_PATH}")
  zentrik_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# zentrik_kernel_variants(test ...): each test, which links
# testing/forced_region_kernel.cc, registered again once per region kernel of
# the target's architecture as <test>/<kernel>, with ZENTRIK_REGION_KERNEL
# naming it: the erasure code then runs that kernel throughout, whichever the
# CPU would get. A kernel the CPU lacks reports the test as skipped.
function(zentrik_kernel_variants)
  if(NOT ZENTRIK_BUILD_TESTS)
    return()
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i[3-6]86)$")
    set(kernels portable ssse3 avx2 avx512bw gfni-avx2 gfni-avx512)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(kernels portable neon sve sve2)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(kernels portable neon)
  else()
    set(kernels portable)
  endif()
  foreach(test ${ARGN})
    get_test_property(${test} TIMEOUT timeout)
    foreach(kernel ${kernels})
      add_test(NAME ${test}/${kernel} COMMAND ${test})
      set_tests_properties(${test}/${kernel} PROPERTIES
        ENVIRONMENT ZENTRIK_REGION_KERNEL=${kernel}
        SKIP_REGULAR_EXPRESSION "region kernel ${kernel} not supported on this CPU"
        TIMEOUT ${timeout})
    endforeach()
  endforeach()
endfunction()

# zentrik_benchmark(name SOURCES ... DEPS ...): a Google Benchmark program.
function(zentrik_benchmark name)
  if(NOT ZENTRIK_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${name} PRIVATE ZENTRIK_CLIP_PATH="${ZENTRIK_CLIP_PATH}")
  zentrik_warnings(${name})
endfunction()

# Fuzzing builds instrument the whole tree for coverage, so that libFuzzer
# sees into the libraries and not only into the target's own file.
if(ZENTRIK_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZENTRIK_BUILD_FUZZERS needs clang (libFuzzer).")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# zentrik_fuzzer(name SOURCES ... DEPS ...): a libFuzzer target (clang) when
# ZENTRIK_BUILD_FUZZERS is on. With tests on, the same sources are also built
# with a small driver into <name>_replay and registered as the ctest
# <name>_replay (label "fuzz"), which runs the target once over every file in
# fuzz/corpus/<target> and fuzz/regressions/<target>, <target> being the name
# without "_fuzzer".
function(zentrik_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  string(REGEX REPLACE "_fuzzer$" "" corpus_name ${name})
  if(ZENTRIK_BUILD_FUZZERS)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    zentrik_warnings(${name})
  endif()
  if(ZENTRIK_BUILD_TESTS AND NOT ZENTRIK_BUILD_FUZZERS)
    add_executable(${name}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cc)
    target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
    zentrik_warnings(${name}_replay)
    add_test(NAME ${name}_replay
             COMMAND ${name}_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/${corpus_name}
                     ${PROJECT_SOURCE_DIR}/fuzz/regressions/${corpus_name})
    set_tests_properties(${name}_replay PROPERTIES LABELS fuzz TIMEOUT 120)
  endif()
endfunction()
