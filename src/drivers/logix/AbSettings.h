#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace arvane::drivers {

// What the settings reader hands an Allen-Bradley driver.
struct ABDriverOptions {
    std::string attributes;  // attribute string of the CIP tag handle
    std::string gateway;
    std::string path;  // as configured, before the family rule drops it
    std::int32_t timeoutMs = 5000;
    std::int32_t maxConcurrentReads = 200;
    // Read planning, fixed by the settings reader.
    std::int32_t maxBytesInFlight = 3600;
    std::int32_t perReadOverheadBytes = 96;
    std::int32_t perMemberAllowanceBytes = 16;
    std::int32_t maxAggregateBytes = 512;
    std::int32_t aggregationMode = 0;
};

enum class ABPlcFamily { Logix, Micro800, Other };

ABPlcFamily abPlcFamily(const std::string& plcType);
std::string abDefaultPath(const std::string& plcType);
std::string abEffectivePath(const std::string& plcType, const std::string& configuredPath);
std::string abConnectionAttributes(const std::string& protocol, const std::string& gateway, const std::string& path,
                                   const std::string& plcType);

// Checks a device entry's Allen-Bradley settings: the finished record, or
// nothing after exactly one log line that names the fault. A text member or
// timeoutMs of an unsuitable JSON type raises the JSON library's type error.
std::optional<ABDriverOptions> readAbSettings(const std::string& driverKey, const nlohmann::json& entry);

}  // namespace arvane::drivers
