# The script host executable the hosted figures start.
add_dependencies(bench_script_host kordo-script-host)
target_compile_definitions(bench_script_host PRIVATE KORDO_SCRIPT_HOST="$<TARGET_FILE:kordo-script-host>")
