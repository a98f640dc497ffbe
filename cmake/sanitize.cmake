# Initial cache for a checking build: AddressSanitizer and
# UndefinedBehaviorSanitizer, assertions on (Beast's and the standard
# library's own checks included), glibc's allocator.
#   KORDO_BUILD_DIR=build-asan KORDO_CMAKE_ARGS="-C $PWD/cmake/sanitize.cmake" scripts/test
set(CMAKE_BUILD_TYPE Debug CACHE STRING "")
set(KORDO_JEMALLOC OFF CACHE BOOL "")
set(CMAKE_CXX_FLAGS "-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" CACHE STRING "")
set(CMAKE_C_FLAGS "-fsanitize=address,undefined -fno-omit-frame-pointer" CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS "-fsanitize=address,undefined" CACHE STRING "")
set(CMAKE_SHARED_LINKER_FLAGS "-fsanitize=address,undefined" CACHE STRING "")
