#pragma once
// The JSON forms of the account policies ("passwordPolicy", "lockoutPolicy")
// and of capability lists: read, check and write. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "security/auth/Capability.h"
#include "security/auth/LockoutPolicy.h"

namespace arvane::settings {

inline constexpr std::int64_t kDefaultMinPasswordLength = 8;
inline constexpr std::int64_t kLowestMinPasswordLength = 1;
inline constexpr std::int64_t kHighestMinPasswordLength = 128;

// A capability set, or why the value is not one.
std::variant<security::auth::CapabilitySet, std::string> parseCapabilityList(const nlohmann::json& value);

std::optional<std::string> checkMinPasswordLength(const nlohmann::json& value);
std::optional<std::string> checkPasswordPolicySection(const nlohmann::json& section);
// The stored minimum, unchecked; 8 when there is none.
std::int64_t minPasswordLengthOf(const nlohmann::json& document);
// The stored minimum when it is a whole number in range; none otherwise.
std::optional<std::int64_t> validMinPasswordLength(const nlohmann::json& document);

// Reads the section's members over `policy`; on an error `policy` is unchanged.
std::optional<std::string> checkLockoutPolicySection(const nlohmann::json& section, security::auth::LockoutPolicy& policy);
// The saved policy over the defaults; the defaults when the section is invalid.
security::auth::LockoutPolicy parseLockoutPolicy(const nlohmann::json& document);
nlohmann::json lockoutPolicyToJson(const security::auth::LockoutPolicy& policy);
nlohmann::json lockoutPolicyReply(const security::auth::LockoutPolicy& policy);

}  // namespace arvane::settings
