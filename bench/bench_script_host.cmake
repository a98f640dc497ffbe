# The script host executable the hosted figures start.
add_dependencies(bench_script_host kordo-script-host)
target_compile_definitions(bench_script_host PRIVATE KORDO_SCRIPT_HOST="$<TARGET_FILE:kordo-script-host>")
# It needs the scripting engine and what that brings, not the whole gateway:
# linked to that alone, building it builds a third of the libraries.
set_property(TARGET bench_script_host PROPERTY LINK_LIBRARIES kordo_scripting benchmark::benchmark benchmark::benchmark_main)
