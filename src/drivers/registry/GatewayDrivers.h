#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Every driver key a device entry may name on this gateway, sorted: the
// keys of gatewayDrivers() and "opc-ua", whose connections the device
// connection manager builds itself. What decides whether a driver exists
// (the configuration routes) reads this, never a list of its own.
std::vector<std::string> gatewayDriverKeys();

}  // namespace arvane::drivers
