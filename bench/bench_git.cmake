# Only the repository is measured; the git command line is the baseline.
set_property(TARGET bench_git PROPERTY LINK_LIBRARIES kordo_vcs benchmark::benchmark)
