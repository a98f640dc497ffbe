#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "drivers/DriverSettings.h"
#include "drivers/IDriver.h"

namespace arvane::drivers {

// Turns a device entry whose driver key names a field-protocol driver into an
// unconnected driver, or refuses it with exactly one log line and returns
// nothing. Every check of driver settings lives here. A member read as text
// (or the Allen-Bradley timeoutMs) of an unsuitable JSON type raises the JSON
// library's type error to the caller.
std::unique_ptr<IDriver> createDriver(const std::string& driverKey, const nlohmann::json& entry);

// Constructors of the drivers that live in their own units. The factory checks
// the settings and hands the finished record to the builder; a driver whose
// builder is not installed is refused as unavailable.
struct DriverBuilders {
    std::function<std::unique_ptr<IDriver>(S7Options)> s7;
    std::function<std::unique_ptr<IDriver>(FinsOptions)> omron;
    std::function<std::unique_ptr<IDriver>(BacnetOptions)> bacnet;
    std::function<std::unique_ptr<IDriver>(Dnp3Options)> dnp3;
    std::function<std::unique_ptr<IDriver>(ABDriverOptions)> ab;
};

void setDriverBuilders(DriverBuilders builders);
DriverBuilders driverBuilders();
void resetDriverBuildersForTests();

}  // namespace arvane::drivers
