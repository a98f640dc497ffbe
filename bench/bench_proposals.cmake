# Only the diff is measured; the git command line is the baseline.
set_property(TARGET bench_proposals PROPERTY LINK_LIBRARIES kordo_ai benchmark::benchmark)
