# The stream benchmark serves the AI endpoints itself: the REST layer and the AI library, not the whole gateway.
target_compile_definitions(bench_ai_stream PRIVATE KORDO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
set_property(TARGET bench_ai_stream PROPERTY LINK_LIBRARIES kordo_api benchmark::benchmark benchmark::benchmark_main)
