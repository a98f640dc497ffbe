# The stream benchmark serves the AI endpoints itself: the REST layer and the AI
# library with the gateway's route table, which the app library composes.
target_compile_definitions(bench_ai_stream PRIVATE KORDO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
