# Drives the real gateway binary: built first, found by its path.
add_dependencies(bench_project_saves kordo)
target_compile_definitions(bench_project_saves PRIVATE KORDO_BINARY="$<TARGET_FILE:kordo>")
