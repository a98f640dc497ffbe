# Only the report engine is measured: no need to link the whole gateway.
set_property(TARGET bench_reports PROPERTY LINK_LIBRARIES kordo_reporting benchmark::benchmark benchmark::benchmark_main)
