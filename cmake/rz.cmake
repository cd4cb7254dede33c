# Helpers shared by every module's CMakeLists.txt.
#
#   rz_library(NAME SOURCES a.cc ... [HEADERS a.h ...] DEPS lib ... [PRIVATE_DEPS lib ...])
#       A static library rz_NAME; the include root is src/, so headers are
#       included as "core/chan.h", "log/log.h", ... HEADERS are the module's public
#       headers (a header set of the target); everything else in the folder is private.
#       DEPS are part of the module's interface (its public headers include them);
#       PRIVATE_DEPS are used by its sources only.
#   rz_test(NAME SOURCES a_test.cc ... DEPS lib ... [SLOW] [SANITIZER_FILTER pattern])
#       A GoogleTest program registered with ctest (each TEST is one ctest case). SLOW marks
#       tests that wait for real minutes: ctest starts them first (COST) so that the short
#       ones fill the time beside them. SANITIZER_FILTER, a --gtest_filter pattern, keeps
#       only the matching cases in a sanitizer build (end-to-end tests whose sanitizer run
#       would only repeat the normal one).
#       With RZ_PCH the tests share one precompiled header (GoogleTest, GoogleMock, the
#       Abseil and standard headers that most tests include; rz_test_pch below).
#   rz_bench(NAME SOURCES a_bench.cc ... DEPS lib ...)
#       A Google Benchmark program (not run by ctest).

function(rz_library name)
  cmake_parse_arguments(A "" "" "SOURCES;HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(rz_${name} STATIC ${A_SOURCES})
  target_include_directories(rz_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  if(A_HEADERS)
    target_sources(rz_${name} PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR}/src
                   FILES ${A_HEADERS})
  endif()
  target_link_libraries(rz_${name} PUBLIC ${A_DEPS} Threads::Threads)
  if(A_PRIVATE_DEPS)
    target_link_libraries(rz_${name} PRIVATE ${A_PRIVATE_DEPS})
  endif()
endfunction()

# The headers of the tests' precompiled header: parsing GoogleTest and GoogleMock alone is
# a good part of a test file's compile time, and most tests include these as well.
set(RZ_TEST_PCH_HEADERS
    <algorithm> <atomic> <chrono> <filesystem> <fstream> <functional> <map> <memory> <mutex>
    <optional> <set> <sstream> <string> <thread> <utility> <vector>
    <absl/status/statusor.h> <absl/strings/str_cat.h> <absl/strings/str_format.h>
    <absl/synchronization/mutex.h> <absl/time/time.h> <gmock/gmock.h> <gtest/gtest.h>)

# rz_test_pch_target(): rz_test_pch, the one target that compiles the tests' precompiled
# header; every test reuses it (REUSE_FROM), so it is compiled once per build. Called from the
# top-level CMakeLists.txt when RZ_PCH is on.
function(rz_test_pch_target)
  set(src ${PROJECT_BINARY_DIR}/rz_test_pch.cc)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// The translation unit that compiles the tests' precompiled header.\n")
  endif()
  add_library(rz_test_pch OBJECT ${src})
  # The same usage requirements as the tests (GTEST_HAS_PTHREAD and the like), so that the
  # header is valid for them.
  target_link_libraries(rz_test_pch PRIVATE GTest::gtest GTest::gmock absl::status absl::statusor
                        absl::strings absl::str_format absl::synchronization absl::time
                        Threads::Threads)
  target_precompile_headers(rz_test_pch PRIVATE ${RZ_TEST_PCH_HEADERS})
endfunction()

function(rz_test name)
  if(NOT RZ_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "SLOW" "SANITIZER_FILTER" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(RZ_PCH)
    target_precompile_headers(${name} REUSE_FROM rz_test_pch)
  endif()
  set(discover_args)
  if(RZ_SANITIZE AND A_SANITIZER_FILTER)
    list(APPEND discover_args TEST_FILTER ${A_SANITIZER_FILTER})
  endif()
  set(cost 1)
  if(A_SLOW)
    set(cost 1000)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${discover_args}
                       PROPERTIES TIMEOUT 300 COST ${cost}
                       ENVIRONMENT "RZ_BUILD_DIR=${PROJECT_BINARY_DIR};RZ_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

function(rz_bench name)
  if(NOT RZ_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# rz_fuzz(NAME SOURCES a_fuzz.cc DEPS lib ...): a libFuzzer target (clang only).
function(rz_fuzz name)
  if(NOT RZ_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(NOT TARGET rz_fuzz_all)
    add_custom_target(rz_fuzz_all)
  endif()
  add_dependencies(rz_fuzz_all ${name})
endfunction()

# rz_add_subdirectories(): adds every subfolder of the current folder that has a
# CMakeLists.txt, in name order.
function(rz_add_subdirectories)
  file(GLOB subdirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT subdirs)
  foreach(dir ${subdirs})
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
