#include "drivers/DriverRegistry.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>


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

}  // namespace arvane::drivers
