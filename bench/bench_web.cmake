# The web benchmark server needs the web layer only, not the whole gateway.
set_property(TARGET bench_web PROPERTY LINK_LIBRARIES kordo_web)
