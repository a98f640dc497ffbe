#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "drivers/DriverSettings.h"
#include "drivers/IDriver.h"
#include "drivers/modbus/ModbusTypes.h"

namespace arvane::drivers {

// Every check of driver settings lives here; the driver registry
// (DriverRegistry.h) builds each driver from what these readers return. Each reader takes the driver key
// and a device entry and returns the finished settings record, or refuses
// the entry with exactly one log line and returns nothing. A member read as
// text (or the Allen-Bradley timeoutMs) of an unsuitable JSON type raises the
// JSON library's type error to the caller.
std::optional<ModbusEndpoint> readModbusSettings(const std::string& driverKey, const nlohmann::json& entry);
std::optional<S7Options> readS7Settings(const std::string& driverKey, const nlohmann::json& entry);
std::optional<FinsOptions> readFinsSettings(const std::string& driverKey, const nlohmann::json& entry);
std::optional<ABDriverOptions> readAbSettings(const std::string& driverKey, const nlohmann::json& entry);
std::optional<BacnetOptions> readBacnetSettings(const std::string& driverKey, const nlohmann::json& entry);
std::optional<Dnp3Options> readDnp3Settings(const std::string& driverKey, const nlohmann::json& entry);

}  // namespace arvane::drivers
