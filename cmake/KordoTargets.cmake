# Each area is one static library built from every source below its folder
# (minus folders that form libraries of their own), and one test executable
# built from every source below tests/<area>. New files need no CMake edit.

set(KORDO_WARNINGS -Wall -Wextra)

# The .cpp files below <folder>, leaving out the listed subfolders.
function(kordo_glob_sources out folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  foreach(ex IN LISTS ARGN)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${folder}/${ex}/")
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# kordo_library(<name> <folder> [EXCLUDE <subfolders>...] [DEPS <targets>...])
function(kordo_library name folder)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;DEPS" ${ARGN})
  kordo_glob_sources(sources ${folder} ${ARG_EXCLUDE})
  if(NOT sources)
    # An area with no code yet still gives its dependents a target to name.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${KORDO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kordo_tests(<name> <folder> [EXCLUDE <subfolders>...] [DEPS <targets>...])
function(kordo_tests name folder)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;DEPS" ${ARGN})
  kordo_glob_sources(sources ${folder} ${ARG_EXCLUDE})
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${KORDO_WARNINGS})
  target_compile_definitions(${name} PRIVATE
      KORDO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      KORDO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600)
endfunction()
