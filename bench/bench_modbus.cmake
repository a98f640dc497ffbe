# The bare libmodbus client that the driver is measured against. The driver
# library is all this benchmark needs, so it links that alone.
pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)
set_property(TARGET bench_modbus PROPERTY LINK_LIBRARIES
             kordo_drivers_modbus benchmark::benchmark benchmark::benchmark_main PkgConfig::LIBMODBUS)
