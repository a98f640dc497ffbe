# Only the audit logger is measured: no need to link the whole gateway.
set_property(TARGET bench_audit PROPERTY LINK_LIBRARIES kordo_security benchmark::benchmark benchmark::benchmark_main SQLite::SQLite3)
