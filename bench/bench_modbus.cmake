# The bare libmodbus client that the driver is measured against.
pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)
target_link_libraries(bench_modbus PRIVATE PkgConfig::LIBMODBUS)
