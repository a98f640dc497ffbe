# The OPC UA stack is all this benchmark needs; its baseline is node-opcua's
# client against the same node-opcua server from the test peers.
set_property(TARGET bench_opcua PROPERTY LINK_LIBRARIES kordo_opcua kordo_opcua_crypto benchmark::benchmark
                                                       benchmark::benchmark_main)
target_include_directories(bench_opcua PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(bench_opcua PRIVATE KORDO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# The test server takes its port from the tests' reservation, built here
# since a benchmark build has no test-support library.
target_sources(bench_opcua PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/PortReservation.cpp)
