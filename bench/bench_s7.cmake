# The driver library is all this benchmark needs; its baseline is a node
# snap7 client from the test peers.
set_property(TARGET bench_s7 PROPERTY LINK_LIBRARIES kordo_drivers_s7 benchmark::benchmark benchmark::benchmark_main)
target_compile_definitions(bench_s7 PRIVATE KORDO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_sources(bench_s7 PRIVATE ${CMAKE_SOURCE_DIR}/bench/support/NodeChild.cpp)
target_include_directories(bench_s7 PRIVATE ${CMAKE_SOURCE_DIR}/bench)
