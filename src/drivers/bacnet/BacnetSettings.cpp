#include "drivers/bacnet/BacnetSettings.h"

#include <nlohmann/json.hpp>

#include "drivers/DeviceEntry.h"

namespace arvane::drivers {

std::optional<BacnetOptions> readBacnetSettings(const std::string&, const nlohmann::json& entry) {
    BacnetOptions options;
    options.host = resolveHostAddress(entry);
    if (options.host.empty())
        return refuse(
            "[DeviceConnectionManager] bacnet-ip device has no host address (set \"host\" or \"endpoint\") — skipping "
            "device.");
    if (const auto port = intSetting(entry, "port")) {
        if (*port < 1 || *port > 65535)
            return refuse("[DeviceConnectionManager] bacnet-ip port {} out of range [1,65535] — skipping device.", *port);
        options.port = static_cast<std::uint16_t>(*port);
    }
    if (const auto timeout = intSetting(entry, "timeoutMs")) {
        if (*timeout <= 0)
            return refuse("[DeviceConnectionManager] bacnet-ip timeoutMs {} must be positive — skipping device.",
                          *timeout);
        options.timeoutMs = *timeout;
    }
    if (const auto objects = intSetting(entry, "maxObjectsPerRequest")) {
        if (*objects <= 0)
            return refuse(
                "[DeviceConnectionManager] bacnet-ip maxObjectsPerRequest {} must be positive — skipping device.",
                *objects);
        options.maxObjectsPerRequest = static_cast<std::uint64_t>(*objects);
    }
    if (const auto priority = intSetting(entry, "writePriority")) {
        if (*priority < 1 || *priority > 16)
            return refuse("[DeviceConnectionManager] bacnet-ip writePriority {} out of range [1,16] — skipping device.",
                          *priority);
        options.writePriority = static_cast<std::uint8_t>(*priority);
    }
    return options;
}

}  // namespace arvane::drivers
