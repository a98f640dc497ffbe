#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "drivers/modbus/ModbusTypes.h"

namespace arvane::drivers {

// Checks a device entry's Modbus or CLICK settings for its driver key
// ("modbus-tcp", "modbus-rtu", "click", "click-rtu"): the finished endpoint,
// or nothing after exactly one log line that names the fault. A member read as
// text of an unsuitable JSON type raises the JSON library's type error.
std::optional<ModbusEndpoint> readModbusSettings(const std::string& driverKey, const nlohmann::json& entry);

}  // namespace arvane::drivers
