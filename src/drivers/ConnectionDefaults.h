#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace arvane::drivers {

// Connection defaults of the deviceSettings and opcua sections. A device entry
// inherits a default only when its section has inheritedByConnections true and
// only where the entry has no value of its own.

// A copy of the section when it is an object whose inheritedByConnections is the
// boolean true; otherwise an empty object.
nlohmann::json inheritedConnectionDefaults(const nlohmann::json& section);

// The entry with inherited defaults filled in.
nlohmann::json effectiveDeviceEntry(const nlohmann::json& entry, const nlohmann::json& deviceSettings,
                                    const nlohmann::json& opcua);

// A JSON integer greater than 0.
std::optional<std::int64_t> positiveIntSetting(const nlohmann::json& section, const std::string& member);
// A non-empty JSON string.
std::optional<std::string> nonEmptyStringSetting(const nlohmann::json& section, const std::string& member);

void setIntIfAbsent(nlohmann::json& entry, const std::string& member, const std::optional<std::int64_t>& value);
void setSecurityFieldIfAbsent(nlohmann::json& entry, const std::string& member, const std::string& text);

}  // namespace arvane::drivers
