# The codec library is all this benchmark needs; its baseline is a bare loop
# in the same program.
set_property(TARGET bench_dnp3 PROPERTY LINK_LIBRARIES kordo_dnp3 benchmark::benchmark benchmark::benchmark_main)
