#include "drivers/registry/GatewayDrivers.h"

#include <algorithm>

#include "drivers/bacnet/BacnetIpDriver.h"
#include "drivers/dnp3/Dnp3Driver.h"
#include "drivers/fins/OmronDriver.h"
#include "drivers/logix/ABDriver.h"
#include "drivers/modbus/ModbusDriver.h"
#include "drivers/s7/S7Driver.h"

namespace arvane::drivers {

namespace {

// A new protocol library joins the gateway with its entry here.
constexpr DriverLibrary kLibraries[] = {
    {"bacnet", addBacnetDriver},
    {"dnp3", addDnp3Driver},
    {"fins", addFinsDriver},
    {"logix", addAbDriver},
    {"modbus", addModbusDriver},
    {"s7", addS7Driver},
};

}  // namespace

std::span<const DriverLibrary> gatewayDriverLibraries() { return kLibraries; }

DriverRegistry gatewayDrivers() {
    DriverRegistry registry;
    for (const auto& library : kLibraries) library.add(registry);
    return registry;
}

std::vector<std::string> gatewayDriverKeys() {
    auto keys = gatewayDrivers().keys();
    keys.insert(std::lower_bound(keys.begin(), keys.end(), "opc-ua"), "opc-ua");
    return keys;
}

}  // namespace arvane::drivers
