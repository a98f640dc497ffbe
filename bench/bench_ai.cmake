# The AI benchmark needs the AI library and libcurl for its baseline, not the whole gateway.
target_compile_definitions(bench_ai PRIVATE KORDO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
set_property(TARGET bench_ai PROPERTY LINK_LIBRARIES kordo_ai CURL::libcurl benchmark::benchmark benchmark::benchmark_main)
