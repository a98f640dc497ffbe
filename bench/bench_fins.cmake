# The driver library is all this benchmark needs; its baseline is the npm
# omron-fins client from the test peers.
set_property(TARGET bench_fins PROPERTY LINK_LIBRARIES kordo_drivers_fins benchmark::benchmark benchmark::benchmark_main)
target_compile_definitions(bench_fins PRIVATE KORDO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_sources(bench_fins PRIVATE ${CMAKE_SOURCE_DIR}/bench/support/NodeChild.cpp)
target_include_directories(bench_fins PRIVATE ${CMAKE_SOURCE_DIR}/bench)
