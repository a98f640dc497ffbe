# The gateway's OPC UA server and what lies below it; the baseline script is
# found in the source tree and node-opcua in the test peers.
set_property(TARGET bench_opcua_server PROPERTY LINK_LIBRARIES kordo_opcua_server benchmark::benchmark
                                                              benchmark::benchmark_main)
target_compile_definitions(bench_opcua_server PRIVATE KORDO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_sources(bench_opcua_server PRIVATE ${CMAKE_SOURCE_DIR}/bench/support/NodeChild.cpp)
target_include_directories(bench_opcua_server PRIVATE ${CMAKE_SOURCE_DIR}/bench)
