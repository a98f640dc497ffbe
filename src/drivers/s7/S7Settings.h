#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace arvane::drivers {

// The settings of a Siemens S7 connection; the driver trusts them as given.
struct S7Options {
    std::string host;
    std::uint16_t port = 102;
    std::int32_t rack = 0;
    std::int32_t slot = -1;    // -1: chosen by family when connecting
    std::int32_t family = 0;   // 0 S7-1200, 1 S7-1500, 2 S7-300, 3 S7-400
    std::int32_t timeoutMs = 2000;
    std::uint16_t pduSize = 960;
};

// Checks a device entry's settings: the finished record, or nothing after
// exactly one log line that names the fault.
std::optional<S7Options> readS7Settings(const std::string& driverKey, const nlohmann::json& entry);

}  // namespace arvane::drivers
