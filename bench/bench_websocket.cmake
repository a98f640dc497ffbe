# Beast clients in the benchmark itself; the baseline script is found in the source tree.
target_compile_definitions(bench_websocket PRIVATE BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                                                   KORDO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# The tag channel and what lies below it, not the whole gateway.
set_property(TARGET bench_websocket PROPERTY LINK_LIBRARIES kordo_websocket benchmark::benchmark benchmark::benchmark_main)
