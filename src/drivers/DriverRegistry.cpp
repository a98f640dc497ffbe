#include "drivers/DriverRegistry.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "drivers/DriverFactory.h"
#include "drivers/modbus/ModbusDriver.h"

namespace arvane::drivers {

void DriverRegistry::add(std::string driverKey, DriverCreator creator) {
    creators_.insert_or_assign(std::move(driverKey), std::move(creator));
}

bool DriverRegistry::contains(const std::string& driverKey) const {
    return creators_.find(driverKey) != creators_.end();
}

std::vector<std::string> DriverRegistry::keys() const {
    std::vector<std::string> keys;
    keys.reserve(creators_.size());
    for (const auto& [key, creator] : creators_) keys.push_back(key);
    return keys;
}

std::unique_ptr<IDriver> DriverRegistry::create(const std::string& driverKey, const nlohmann::json& entry) const {
    const auto it = creators_.find(driverKey);
    if (it == creators_.end() || !it->second) {
        spdlog::warn("[DeviceConnectionManager] Unknown driver '{}' — skipping device.", driverKey);
        return nullptr;
    }
    return it->second(driverKey, entry);
}

DriverCreator unavailableDriver(std::function<bool(const std::string&, const nlohmann::json&)> check) {
    return [check = std::move(check)](const std::string& key, const nlohmann::json& entry) -> std::unique_ptr<IDriver> {
        if (!check(key, entry)) return nullptr;
        spdlog::error("[DeviceConnectionManager] Driver '{}' is not available in this build — skipping device.", key);
        return nullptr;
    };
}

DriverRegistry builtInDrivers() {
    DriverRegistry registry;
    const auto modbus = checkedDriver<ModbusEndpoint>(readModbusSettings, [](ModbusEndpoint settings) -> std::unique_ptr<IDriver> {
        return std::make_unique<ModbusDriver>(std::move(settings));
    });
    for (const char* key : {"modbus-tcp", "modbus-rtu", "click", "click-rtu"}) registry.add(key, modbus);
    registry.add("siemens-s7", unavailableDriver<S7Options>(readS7Settings));
    registry.add("omron-fins", unavailableDriver<FinsOptions>(readFinsSettings));
    registry.add("omron-fins-udp", unavailableDriver<FinsOptions>(readFinsSettings));
    registry.add("bacnet-ip", unavailableDriver<BacnetOptions>(readBacnetSettings));
    registry.add("dnp3", unavailableDriver<Dnp3Options>(readDnp3Settings));
    registry.add("ab-eip", unavailableDriver<ABDriverOptions>(readAbSettings));
    return registry;
}

}  // namespace arvane::drivers
