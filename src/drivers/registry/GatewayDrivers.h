#pragma once

#include <span>
#include <string_view>

#include "drivers/DriverRegistry.h"

namespace arvane::drivers {

// One field-protocol library: its folder below src/drivers and the function
// that adds its driver keys to a registry.
struct DriverLibrary {
    std::string_view folder;
    void (*add)(DriverRegistry& registry);
};

// Every field-protocol library of the gateway, one entry each.
std::span<const DriverLibrary> gatewayDriverLibraries();

// A registry holding the keys of every one of those libraries.
DriverRegistry gatewayDrivers();

}  // namespace arvane::drivers
