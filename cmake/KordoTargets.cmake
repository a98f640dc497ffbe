# Each area is one static library built from every source below its folder
# (minus folders that form libraries of their own), and one test executable
# built from every source below tests/<area>. New files need no CMake edit.

set(KORDO_WARNINGS -Wall -Wextra)

# Each library sees only its own headers and those of the libraries it links:
# its public include folder (build/include/<library>) mirrors the paths below
# src/ for its own folder alone, so an #include of a library it does not link
# fails to compile instead of linking by luck.
set(KORDO_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include)

function(kordo_symlink target link)
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} current)
    if(current STREQUAL target)
      return()
    endif()
    file(REMOVE ${link})
  endif()
  file(CREATE_LINK ${target} ${link} SYMBOLIC)
endfunction()

# Links build/include/<name>/<folder below src> to the source folder; where
# subfolders belong to other libraries, links the folder entry by entry.
function(kordo_include_folder name folder)
  string(REGEX REPLACE "^src/" "" below ${folder})
  set(root ${KORDO_INCLUDE_ROOT}/${name})
  if(NOT ARGN)
    kordo_symlink(${CMAKE_SOURCE_DIR}/${folder} ${root}/${below})
  else()
    # A folder that was linked whole before it gained a library of its own
    # below it: drop that link, or the entry links would land in the sources.
    if(IS_SYMLINK ${root}/${below})
      file(REMOVE ${root}/${below})
    endif()
    file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/${folder}
         ${CMAKE_SOURCE_DIR}/${folder}/*)
    foreach(entry IN LISTS entries)
      if(NOT entry IN_LIST ARGN)
        kordo_symlink(${CMAKE_SOURCE_DIR}/${folder}/${entry} ${root}/${below}/${entry})
      endif()
    endforeach()
  endif()
endfunction()

# The .cpp files below <folder>, leaving out the listed subfolders.
function(kordo_glob_sources out folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  foreach(ex IN LISTS ARGN)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${folder}/${ex}/")
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# The subfolders of <folder> that hold a CMakeLists.txt: libraries of their own.
function(kordo_own_library_folders out folder)
  file(GLOB lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/${folder} ${CMAKE_SOURCE_DIR}/${folder}/*/CMakeLists.txt)
  set(folders)
  foreach(list IN LISTS lists)
    get_filename_component(sub ${list} DIRECTORY)
    list(APPEND folders ${sub})
  endforeach()
  set(${out} ${folders} PARENT_SCOPE)
endfunction()

# Unity builds: most of a test unit's compile time is its headers (gtest,
# nlohmann-json, the fixtures), so the test programs compile their sources in
# batches of neighbouring files (the glob is sorted, so a batch is mostly one
# folder) and parse those headers once a batch. An edit of one file rebuilds
# its whole batch, hence batches of a few files rather than one per folder.
# -DKORDO_UNITY_BUILD=OFF compiles every file on its own, which also shows
# whether a file still compiles without the names its batch-mates declare.
option(KORDO_UNITY_BUILD "Compile the test programs and the heavy libraries in batches" ON)
set(KORDO_UNITY_TEST_BATCH 8 CACHE STRING "Sources per unity batch of a test program")
set(KORDO_UNITY_LIBRARY_BATCH 4 CACHE STRING "Sources per unity batch of a library built in batches")

# kordo_unity(<target> <batch size>): a batch build of <target> unless unity
# builds are off. A source that must compile alone says why beside its
# SKIP_UNITY_BUILD_INCLUSION.
function(kordo_unity target batch)
  if(KORDO_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                          UNITY_BUILD_BATCH_SIZE ${batch})
    # GCC warns of a class deriving from a file-local type outside the main
    # file; in a batch every source is "outside", so a test defined beside
    # its anonymous-namespace fixture would warn in every batch.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# kordo_library(<name> <folder> [EXCLUDE <subfolders>...] [DEPS <targets>...])
# Subfolders with a CMakeLists.txt of their own are left out without being listed.
function(kordo_library name folder)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;DEPS" ${ARGN})
  kordo_own_library_folders(own ${folder})
  list(APPEND ARG_EXCLUDE ${own})
  set_property(GLOBAL APPEND PROPERTY KORDO_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY KORDO_FOLDER_OF_${name} ${folder})
  kordo_glob_sources(sources ${folder} ${ARG_EXCLUDE})
  if(NOT sources)
    # An area with no code yet still gives its dependents a target to name.
    add_library(${name} INTERFACE)
    kordo_include_folder(${name} ${folder} ${ARG_EXCLUDE})
    target_include_directories(${name} INTERFACE ${KORDO_INCLUDE_ROOT}/${name})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  kordo_include_folder(${name} ${folder} ${ARG_EXCLUDE})
  target_include_directories(${name} PUBLIC ${KORDO_INCLUDE_ROOT}/${name})
  target_compile_options(${name} PRIVATE ${KORDO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# A field-protocol driver: a library like kordo_library's, and listed among
# the drivers (the KORDO_DRIVERS property) that the driver registry links.
# kordo_driver(<name> <folder> [DEPS <targets>...])
function(kordo_driver name folder)
  kordo_library(${name} ${folder} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY KORDO_DRIVERS ${name})
endfunction()

# kordo_tests(<name> <folder> [EXCLUDE <subfolders>...] [DEPS <targets>...] [LOCK <resource>])
# Tests that share a LOCK never run at the same time as each other. The
# subfolders that mirror a library of its own below src/ are left out.
function(kordo_tests name folder)
  cmake_parse_arguments(ARG "" "LOCK" "EXCLUDE;DEPS" ${ARGN})
  string(REGEX REPLACE "^tests/" "src/" mirror ${folder})
  kordo_own_library_folders(own ${mirror})
  list(APPEND ARG_EXCLUDE ${own})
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
  target_link_libraries(${name} PRIVATE kordo_test_support ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Test code is glue around the libraries it tests, which keep their
  # optimisation; unoptimised, the test units compile in about half the time.
  target_compile_options(${name} PRIVATE -O0)
  kordo_unity(${name} ${KORDO_UNITY_TEST_BATCH})
  set(properties TIMEOUT 600)
  if(ARG_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${properties})
endfunction()
