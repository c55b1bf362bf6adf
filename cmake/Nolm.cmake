# Precompiled headers: the heavy outside headers are parsed once per build
# instead of in every unit. Three sets, each compiled once by a target of its
# own and reused by every target of its kind (the flags are the same): the
# standard library alone for the areas the nolm client links (its objects get
# nothing they did not include themselves), that plus Asio and nlohmann json
# for the other areas and the benchmarks, and that plus GoogleTest for the
# tests. Sources still include what they use; the build works without them.
# With ccache, scripts/build sets the sloppiness that precompiled headers need.
# Off until a side-by-side build (scripts/build-time) has shown the gain on a
# quiet machine: turning it on gives every unit a new command line.
option(NOLM_PCH "Precompile the heavy outside headers" OFF)
set(NOLM_PCH_STD
  <algorithm> <array> <atomic> <charconv> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <expected>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
  <string_view> <system_error> <thread> <unordered_map> <utility> <variant> <vector>)
set(NOLM_PCH_ASYNC
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp> <nlohmann/json.hpp>)
set(NOLM_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)
# The areas the client links (cli/CMakeLists.txt checks the same list).
set(NOLM_PCH_STD_ONLY nolm_protocol nolm_records nolm_browser nolm_shared nolm_json nolm_base)
if(NOLM_PCH)
  set(pch_source ${CMAKE_BINARY_DIR}/nolm_pch.cpp)
  file(WRITE ${pch_source} "// Compiles the precompiled headers only.\n")
  add_library(nolm_pch_std OBJECT ${pch_source})
  target_precompile_headers(nolm_pch_std PRIVATE ${NOLM_PCH_STD})
  add_library(nolm_pch_async OBJECT ${pch_source})
  target_link_libraries(nolm_pch_async PRIVATE Boost::headers nlohmann_json::nlohmann_json)
  target_precompile_headers(nolm_pch_async PRIVATE ${NOLM_PCH_STD} ${NOLM_PCH_ASYNC})
endif()

# The precompiled headers of `kind` (std, async or test) for `target`.
function(nolm_use_pch target kind)
  if(NOT NOLM_PCH)
    return()
  endif()
  if(kind STREQUAL "test" AND NOT TARGET nolm_pch_test)
    add_library(nolm_pch_test OBJECT ${CMAKE_BINARY_DIR}/nolm_pch.cpp)
    target_link_libraries(nolm_pch_test PRIVATE Boost::headers nlohmann_json::nlohmann_json
      GTest::gtest GTest::gmock)
    target_precompile_headers(nolm_pch_test PRIVATE ${NOLM_PCH_STD} ${NOLM_PCH_ASYNC} ${NOLM_PCH_TEST})
  endif()
  target_precompile_headers(${target} REUSE_FROM nolm_pch_${kind})
endfunction()

# Source files are compiled several to a unit (the files of one target, in
# batches), so the heavy headers they share are parsed, and the templates they
# share instantiated, once per batch instead of once per file. A file that
# declares `using nlohmann::json;` (which hides the json namespace from the
# files after it) goes last in its batch. A file whose own names clash with
# another file's of the same target (the same name in an anonymous namespace)
# is listed in ALONE of its nolm_area / nolm_area_tests call and compiled by
# itself; renaming the clashing name works too. NOLM_UNITY=OFF compiles every
# file by itself. The batch files include their sources by a path relative to
# themselves (CMake's own unity files use absolute paths), so they are the
# same in every checkout and ccache shares them.
option(NOLM_UNITY "Compile the files of a target several to a unit" ON)
set(NOLM_UNITY_BATCH 8 CACHE STRING "Files in one unit")

# Sets `out` to `sources` with the files named in ARGN (relative to `dir`)
# kept as they are and the others replaced by batch files of `target`.
function(nolm_unity_sources out target dir sources)
  if(NOT NOLM_UNITY)
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  set(alone)
  foreach(file ${ARGN})
    if(NOT EXISTS ${dir}/${file})
      message(FATAL_ERROR "${target}: ALONE names ${file}, which is not in ${dir}")
    endif()
    list(APPEND alone ${dir}/${file})
  endforeach()
  set(unity_dir ${CMAKE_CURRENT_BINARY_DIR}/unity)
  set(result)
  set(batched)
  list(SORT sources)
  foreach(source ${sources})
    if(source IN_LIST alone)
      list(APPEND result ${source})
    else()
      list(APPEND batched ${source})
    endif()
  endforeach()
  list(LENGTH batched total)
  set(index 0)
  set(first 0)
  while(first LESS total)
    set(firsts)
    set(lasts)
    math(EXPR last "${first} + ${NOLM_UNITY_BATCH} - 1")
    if(last GREATER_EQUAL total)
      math(EXPR last "${total} - 1")
    endif()
    foreach(i RANGE ${first} ${last})
      list(GET batched ${i} source)
      file(RELATIVE_PATH relative ${unity_dir} ${source})
      file(STRINGS ${source} hides REGEX "^[ \t]*using (nlohmann::json|json = nlohmann::json);")
      if(hides)
        string(APPEND lasts "#include \"${relative}\"\n")
      else()
        string(APPEND firsts "#include \"${relative}\"\n")
      endif()
    endforeach()
    set(batch_file ${unity_dir}/${target}_${index}.cpp)
    # Written only when it changes, so a configure run rebuilds nothing.
    file(CONFIGURE OUTPUT ${batch_file} CONTENT "// Generated: one unit of ${target}.\n${firsts}${lasts}" @ONLY)
    # g++ takes an included .cpp for a header and warns about its types of
    # internal linkage; in a batch that is where they belong.
    set_source_files_properties(${batch_file} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
    list(APPEND result ${batch_file})
    math(EXPR index "${index} + 1")
    math(EXPR first "${last} + 1")
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# One library target per area: every .cpp in the area's folder belongs to it,
# so adding a file needs no edit here.
function(nolm_area name)
  cmake_parse_arguments(A "" "DIR" "DEPS;PRIVATE_DEPS;ALONE" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  # A subfolder with a CMakeLists.txt of its own is an area of its own.
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${A_DIR}/*/CMakeLists.txt)
  foreach(list_file ${nested})
    get_filename_component(nested_dir ${list_file} DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${nested_dir}/")
  endforeach()
  if(sources)
    nolm_unity_sources(sources nolm_${name} ${A_DIR} "${sources}" ${A_ALONE})
    add_library(nolm_${name} STATIC ${sources})
    target_include_directories(nolm_${name} PUBLIC ${NOLM_INCLUDE_ROOT})
    target_link_libraries(nolm_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    if(nolm_${name} IN_LIST NOLM_PCH_STD_ONLY)
      nolm_use_pch(nolm_${name} std)
    else()
      nolm_use_pch(nolm_${name} async)
    endif()
  else()
    # An area with headers only (or none yet).
    add_library(nolm_${name} INTERFACE)
    target_include_directories(nolm_${name} INTERFACE ${NOLM_INCLUDE_ROOT})
    target_link_libraries(nolm_${name} INTERFACE ${A_DEPS} ${A_PRIVATE_DEPS})
  endif()
endfunction()

# Test code is built with light optimisation (the areas it tests keep the
# program's own flags): code generation at -O3 was the largest part of a test
# unit after the headers.
set(NOLM_TEST_OPTIMIZE "-Og" CACHE STRING "Optimisation flag of the test files (not of the areas they test)")

# Every test runs through nolm-test-run (tests/runner), so nothing it starts
# outlives it, and needs the fixture whose cleanup (tests/CMakeLists.txt)
# fails when processes of the suite are left all the same.
set(NOLM_TEST_RUN ${CMAKE_BINARY_DIR}/tests/runner/nolm-test-run)
set(NOLM_TEST_PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED nolm_suite)

# A GoogleTest program of the suite: run through nolm-test-run, each test
# registered with CTest on its own.
function(nolm_discover_tests target)
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${NOLM_TEST_RUN})
  add_dependencies(${target} nolm-test-run)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${NOLM_TEST_PROPERTIES})
endfunction()

# A test program run once as a whole, besides the one-case runs of its tests:
# a test that leaves state in the process (a bound callback, a global sink, a
# mark) breaks a later test of the same process only there. Labelled "whole"
# (ctest -L whole, or -LE whole to leave them out). A long program runs as
# `shards` whole parts (GoogleTest's own sharding: every shard-th test), so
# one slow run does not hold the suite's end on a loaded machine.
function(nolm_whole_test target)
  set(shards "${ARGV1}")
  if(NOT shards OR shards LESS 2)
    add_test(NAME ${target}.whole COMMAND ${target})
    set_tests_properties(${target}.whole PROPERTIES LABELS whole TIMEOUT 1200
      FIXTURES_REQUIRED nolm_suite)
    return()
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    math(EXPR shown "${index} + 1")
    set(name ${target}.whole.${shown}of${shards})
    add_test(NAME ${name} COMMAND ${target})
    set_tests_properties(${name} PROPERTIES LABELS whole TIMEOUT 1200
      FIXTURES_REQUIRED nolm_suite
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

# The checkout's folders for a test or benchmark program
# (tests/support/source_paths.h), in one small generated unit: passed as
# defines, they made the compile lines of each clone differ, so a fresh clone
# missed the compiler cache for every test unit.
function(nolm_use_source_paths target)
  if(NOT TARGET nolm_source_paths)
    configure_file(${CMAKE_SOURCE_DIR}/tests/support/source_paths.cpp.in
      ${CMAKE_BINARY_DIR}/tests/source_paths.cpp @ONLY)
    add_library(nolm_source_paths OBJECT ${CMAKE_BINARY_DIR}/tests/source_paths.cpp)
    target_include_directories(nolm_source_paths PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  endif()
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:nolm_source_paths>)
endfunction()

# The tests of an area: every .cpp in tests/<area>/ in one GoogleTest
# program, each test registered with CTest on its own and the program once
# as a whole (WHOLE_SHARDS n: in n whole parts).
function(nolm_area_tests name)
  cmake_parse_arguments(A "" "WHOLE_SHARDS" "DEPS;ALONE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # A subfolder with a CMakeLists.txt of its own builds a test program of its own.
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list_file ${nested})
    get_filename_component(nested_dir ${list_file} DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${nested_dir}/")
  endforeach()
  if(NOT sources)
    return()
  endif()
  nolm_unity_sources(sources ${name}_tests ${CMAKE_CURRENT_SOURCE_DIR} "${sources}" ${A_ALONE})
  if(NOT TARGET nolm_crash_trace)
    add_library(nolm_crash_trace OBJECT ${CMAKE_SOURCE_DIR}/tests/runner/crash_trace.cpp
      ${CMAKE_SOURCE_DIR}/tests/runner/safe_environment.cpp)
    target_link_libraries(nolm_crash_trace PRIVATE GTest::gtest)
  endif()
  add_executable(${name}_tests ${sources} $<TARGET_OBJECTS:nolm_crash_trace>)
  target_compile_options(${name}_tests PRIVATE $<$<NOT:$<CONFIG:Debug>>:${NOLM_TEST_OPTIMIZE}>)
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  nolm_use_pch(${name}_tests test)
  nolm_use_source_paths(${name}_tests)
  nolm_discover_tests(${name}_tests)
  nolm_whole_test(${name}_tests "${A_WHOLE_SHARDS}")
endfunction()

# The cases of a test program that run inside the SSH test bed
# (tests/support/ssh_bed.h): a mount and network namespace with only
# loopback up, in which they make their own users, sshd and far server.
function(nolm_ssh_bed_test name target filter)
  find_program(NOLM_UNSHARE unshare)
  find_program(NOLM_IP ip)
  if(TARGET ${target} AND NOLM_UNSHARE AND NOLM_IP AND EXISTS /usr/sbin/sshd)
    add_test(NAME ${name}
      COMMAND ${NOLM_TEST_RUN} ${NOLM_UNSHARE} -m -n sh -c
        "${NOLM_IP} link set lo up && NOLM_SSH_BED=1 exec \"$0\" --gtest_filter=${filter}"
        $<TARGET_FILE:${target}>)
    set_tests_properties(${name} PROPERTIES ${NOLM_TEST_PROPERTIES})
  endif()
endfunction()
