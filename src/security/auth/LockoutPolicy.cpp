#include "security/auth/LockoutPolicy.h"

#include <algorithm>

namespace arvane::security::auth {

std::string lockoutModeName(LockoutMode mode) {
    switch (mode) {
        case LockoutMode::Account: return "account";
        case LockoutMode::Address: return "address";
        case LockoutMode::Off: return "off";
        default: return "pair";
    }
}

std::optional<LockoutMode> parseLockoutMode(std::string_view name) {
    if (name == "pair") return LockoutMode::Pair;
    if (name == "account") return LockoutMode::Account;
    if (name == "address") return LockoutMode::Address;
    if (name == "off") return LockoutMode::Off;
    return std::nullopt;
}

std::optional<std::string> checkRange(std::string_view field, std::int64_t value, std::int64_t low,
                                      std::int64_t high) {
    if (value >= low && value <= high) return std::nullopt;
    return std::string(field) + " must be between " + std::to_string(low) + " and " + std::to_string(high);
}

std::optional<std::string> validateLockoutPolicy(const LockoutPolicy& p) {
    if (auto r = checkRange("maxFailures", p.maxFailures, 1, 1000)) return r;
    if (auto r = checkRange("windowSeconds", p.windowSeconds, 10, 86400)) return r;
    if (auto r = checkRange("addressBudget", p.addressBudget, 1, 10000)) return r;
    if (auto r = checkRange("delayCapSeconds", p.delayCapSeconds, 0, 600)) return r;
    if (auto r = checkRange("knownAddressDays", p.knownAddressDays, 0, 365)) return r;
    return std::nullopt;
}

LockoutPolicy clampLockoutPolicy(LockoutPolicy p) {
    p.maxFailures = std::clamp(p.maxFailures, 1, 1000);
    p.windowSeconds = std::clamp(p.windowSeconds, 10, 86400);
    p.addressBudget = std::clamp(p.addressBudget, 1, 10000);
    p.delayCapSeconds = std::clamp(p.delayCapSeconds, 0, 600);
    p.knownAddressDays = std::clamp(p.knownAddressDays, 0, 365);
    return p;
}

}  // namespace arvane::security::auth
