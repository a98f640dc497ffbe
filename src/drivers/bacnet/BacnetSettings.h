#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace arvane::drivers {

// The settings of a BACnet/IP connection; the driver trusts them as given.
struct BacnetOptions {
    std::string host;
    std::uint16_t port = 47808;
    std::int32_t timeoutMs = 3000;
    std::uint64_t maxObjectsPerRequest = 20;
    std::uint8_t writePriority = 16;
};

// Checks a device entry's settings: the finished record, or nothing after
// exactly one log line that names the fault.
std::optional<BacnetOptions> readBacnetSettings(const std::string& driverKey, const nlohmann::json& entry);

}  // namespace arvane::drivers
