# The discovery library is all this benchmark needs.
set_property(TARGET bench_discovery PROPERTY LINK_LIBRARIES kordo_discovery benchmark::benchmark benchmark::benchmark_main)
