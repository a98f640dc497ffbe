# The webhook benchmark needs the outbound client and libcurl for its baseline, not the whole gateway.
set_property(TARGET bench_outbound PROPERTY LINK_LIBRARIES kordo_outbound CURL::libcurl benchmark::benchmark
                                                          benchmark::benchmark_main)
