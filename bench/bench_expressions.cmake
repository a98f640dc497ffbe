# muparser, the expression library the evaluator is measured against.
pkg_check_modules(MUPARSER REQUIRED IMPORTED_TARGET muparser)
target_link_libraries(bench_expressions PRIVATE PkgConfig::MUPARSER)
