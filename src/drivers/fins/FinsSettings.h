#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace arvane::drivers {

// The settings of an Omron FINS connection; the driver trusts them as given.
struct FinsOptions {
    std::int32_t transport = 0;  // 0 FINS/TCP ("omron-fins"), 1 FINS/UDP ("omron-fins-udp")
    std::string host;
    std::uint16_t port = 9600;
    std::int32_t timeoutMs = 2000;
    std::int32_t localNode = -1;   // -1: learnt when connecting
    std::int32_t remoteNode = -1;  // -1: learnt when connecting
    std::int32_t maxWordsPerRead = 990;
};
inline constexpr std::int32_t kFinsMaxWordsPerRead = 990;

// Checks a device entry's settings: the finished record, or nothing after
// exactly one log line that names the fault.
std::optional<FinsOptions> readFinsSettings(const std::string& driverKey, const nlohmann::json& entry);

}  // namespace arvane::drivers
