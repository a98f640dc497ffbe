#pragma once
// How an edit of the project files made outside the gateway (by hand, by
// another program) reaches the running tags, alarms and devices, as the same
// change saved through the API would.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace arvane::core {
class ConfigService;
}

namespace arvane::drivers {
class DeviceConnectionManager;
}

namespace arvane::app {

// Device connections added, removed or changed between two documents: the
// names of those gone, and the entries new or different, in document order.
struct DeviceEdits {
    std::vector<std::string> removed;
    std::vector<nlohmann::json> added;
    std::vector<nlohmann::json> changed;
};
DeviceEdits deviceEditsBetween(const nlohmann::json& before, const nlohmann::json& after);

// Follows outside edits only (an API save applies its own change): tag
// definitions, groups and alarm limits through `reloadTags`, device
// connections and their defaults through `devices` (either may be empty or
// null). Returns the subscription to drop in teardown.
std::uint64_t followOutsideEdits(core::ConfigService& config, drivers::DeviceConnectionManager* devices,
                                 std::function<void(const nlohmann::json& document)> reloadTags);

}  // namespace arvane::app
