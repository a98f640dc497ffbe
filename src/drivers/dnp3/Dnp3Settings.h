#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace arvane::drivers {

// The settings of a DNP3 connection; the driver trusts them as given.
struct Dnp3Options {
    std::string host;
    std::uint16_t port = 20000;
    std::uint16_t masterAddress = 1;
    std::uint16_t outstationAddress = 10;
    std::int32_t timeoutMs = 3000;
    std::int32_t selectTimeoutMs = 5000;
    std::int32_t controlMode = 0;  // 0 select-before-operate, 1 direct-operate
    bool pollClass1Events = true;
    bool pollClass2Events = true;
    bool pollClass3Events = true;
    std::int32_t eventPollEveryNCycles = 1;
};

// Checks a device entry's settings: the finished record, or nothing after
// exactly one log line that names the fault.
std::optional<Dnp3Options> readDnp3Settings(const std::string& driverKey, const nlohmann::json& entry);

}  // namespace arvane::drivers
