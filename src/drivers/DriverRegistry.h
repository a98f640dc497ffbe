#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drivers/IDriver.h"

namespace arvane::drivers {

// Turns a device entry into an unconnected driver, or refuses the entry with
// exactly one log line and returns nothing.
using DriverCreator =
    std::function<std::unique_ptr<IDriver>(const std::string& driverKey, const nlohmann::json& entry)>;

// Reads and checks one driver's settings from a device entry; refuses with
// one log line and returns nothing.
template <typename Settings>
using SettingsReader = std::optional<Settings> (*)(const std::string& driverKey, const nlohmann::json& entry);

// The field-protocol drivers the gateway knows, by driver key. The device
// connection manager builds every polled connection through one of these.
// Each protocol library (one folder below src/drivers) adds its keys with
// its own add function; the gateway's list of them is
// drivers/registry/GatewayDrivers.h.
class DriverRegistry final {
public:
    // A key added again replaces what it named before.
    void add(std::string driverKey, DriverCreator creator);
    bool contains(const std::string& driverKey) const;
    std::vector<std::string> keys() const;
    // An unknown key is refused with "Unknown driver".
    std::unique_ptr<IDriver> create(const std::string& driverKey, const nlohmann::json& entry) const;

private:
    std::map<std::string, DriverCreator, std::less<>> creators_;
};

// The usual shape of an entry: check the settings, then build the driver from
// the finished record.
template <typename Settings>
DriverCreator checkedDriver(SettingsReader<Settings> read, std::function<std::unique_ptr<IDriver>(Settings)> build) {
    return [read, build = std::move(build)](const std::string& key, const nlohmann::json& entry) -> std::unique_ptr<IDriver> {
        auto settings = read(key, entry);
        if (!settings) return nullptr;
        return build(std::move(*settings));
    };
}

}  // namespace arvane::drivers
