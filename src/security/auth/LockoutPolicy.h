#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace arvane::security::auth {

enum class LockoutMode : std::int32_t { Pair = 0, Account = 1, Address = 2, Off = 3 };

struct LockoutPolicy {
    LockoutMode mode = LockoutMode::Pair;
    std::int32_t maxFailures = 10;       // 1..1000
    std::int32_t windowSeconds = 300;    // 10..86400
    std::int32_t addressBudget = 30;     // 1..10000
    std::int32_t delayCapSeconds = 30;   // 0..600; 0 turns the progressive delay off
    std::int32_t knownAddressDays = 30;  // 0..365; 0 turns known pairs off
};

std::string lockoutModeName(LockoutMode mode);
std::optional<LockoutMode> parseLockoutMode(std::string_view name);
std::optional<std::string> checkRange(std::string_view field, std::int64_t value, std::int64_t low,
                                      std::int64_t high);
std::optional<std::string> validateLockoutPolicy(const LockoutPolicy& policy);
// Each number clamped into its range; the mode is kept.
LockoutPolicy clampLockoutPolicy(LockoutPolicy policy);

}  // namespace arvane::security::auth
