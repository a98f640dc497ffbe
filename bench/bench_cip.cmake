# The Allen-Bradley driver library is all this benchmark needs; its baseline
# is the npm st-ethernet-ip client from the test peers.
set_property(TARGET bench_cip PROPERTY LINK_LIBRARIES kordo_drivers_logix benchmark::benchmark benchmark::benchmark_main)
target_compile_definitions(bench_cip PRIVATE KORDO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_sources(bench_cip PRIVATE ${CMAKE_SOURCE_DIR}/bench/support/NodeChild.cpp)
target_include_directories(bench_cip PRIVATE ${CMAKE_SOURCE_DIR}/bench)
