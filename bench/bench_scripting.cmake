# The script engine and what it stands on are all this program runs: linking
# the engine's library alone keeps the rest of the gateway out of its build.
set_property(TARGET bench_scripting PROPERTY LINK_LIBRARIES kordo_scripting benchmark::benchmark
                                                            benchmark::benchmark_main)
