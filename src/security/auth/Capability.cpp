/*
 * Translates capabilities between their enum values and the text names used outside the program.
 * One table serves both directions, with the enum value as its index, and the listings walk it in
 * order so that their output does not depend on how a set happens to be hashed.
 */
#include "security/auth/Capability.h"

#include <array>

namespace arvane::security::auth {
namespace {

// Must keep the order of the enum: TagWrite has the value 5 and its name is entry 5. A new
// capability needs its entry at the same place and a larger array size, or names shift or come out
// empty.
constexpr std::array<std::string_view, 15> kNames = {
    "KordoConfig",   "UserManagement", "AuditLogAccess", "DesignerAccess", "DeviceStatusRead",
    "TagWrite",      "AdminTagWrite",  "HistoryRead",    "RuntimeAccess",  "ReportView",
    "ReportManage",  "SourceControl",  "AiAdmin",        "AiUse",          "AiApprove",
};

}  // namespace

std::string capabilityName(Capability capability) {
    const auto index = static_cast<std::size_t>(capability);
    return index < kNames.size() ? std::string(kNames[index]) : std::string();
}

std::optional<Capability> parseCapability(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name) return static_cast<Capability>(i);
    // Accepted on reading only; capabilityName gives "KordoConfig", so the earlier name disappears
    // when the value is written again.
    if (name == "GatewayConfig") return Capability::KordoConfig;
    return std::nullopt;
}

const std::vector<Capability>& allCapabilities() {
    // Built once on first use; the language makes this initialisation thread-safe.
    static const std::vector<Capability> all = [] {
        std::vector<Capability> v;
        for (std::size_t i = 0; i < kNames.size(); ++i) v.push_back(static_cast<Capability>(i));
        return v;
    }();
    return all;
}

std::vector<std::string> capabilityNames(const CapabilitySet& set) {
    std::vector<std::string> names;
    // Walks the ordered list and not the set, since an unordered_set has no order to rely on.
    for (Capability c : allCapabilities())
        if (set.count(c)) names.push_back(capabilityName(c));
    return names;
}

}  // namespace arvane::security::auth
