# muparser, the baseline of the transform expression figures.
if(NOT TARGET PkgConfig::MUPARSER)
  pkg_check_modules(MUPARSER REQUIRED IMPORTED_TARGET muparser)
endif()
target_link_libraries(bench_transforms PRIVATE PkgConfig::MUPARSER)
