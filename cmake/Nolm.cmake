# One library target per area: every .cpp in the area's folder belongs to it,
# so adding a file needs no edit here.
function(nolm_area name)
  cmake_parse_arguments(A "" "DIR" "DEPS;PRIVATE_DEPS" ${ARGN})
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
    add_library(nolm_${name} STATIC ${sources})
    target_include_directories(nolm_${name} PUBLIC ${NOLM_INCLUDE_ROOT})
    target_link_libraries(nolm_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    # An area with headers only (or none yet).
    add_library(nolm_${name} INTERFACE)
    target_include_directories(nolm_${name} INTERFACE ${NOLM_INCLUDE_ROOT})
    target_link_libraries(nolm_${name} INTERFACE ${A_DEPS} ${A_PRIVATE_DEPS})
  endif()
endfunction()

# The tests of an area: every .cpp in tests/<area>/ in one GoogleTest
# program, each test registered with CTest on its own.
function(nolm_area_tests name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
    NOLM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" NOLM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
