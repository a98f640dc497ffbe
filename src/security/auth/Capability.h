#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace arvane::security::auth {

// Every permission of the gateway. Files, tokens and replies carry the names;
// the numbers are internal and fix the order of every listing.
enum class Capability : std::uint8_t {
    KordoConfig = 0,
    UserManagement,
    AuditLogAccess,
    DesignerAccess,
    DeviceStatusRead,
    TagWrite,
    AdminTagWrite,
    HistoryRead,
    RuntimeAccess,
    ReportView,
    ReportManage,
    SourceControl,
    AiAdmin,
    AiUse,
    AiApprove,
};

struct CapabilityHash {
    std::size_t operator()(Capability c) const noexcept { return static_cast<std::size_t>(c); }
};
using CapabilitySet = std::unordered_set<Capability, CapabilityHash>;

// The text name; empty for a value outside the enumeration.
std::string capabilityName(Capability capability);
// Exact, case-sensitive; "GatewayConfig" (the earlier name of KordoConfig) is accepted.
std::optional<Capability> parseCapability(std::string_view name);
// The fifteen capabilities in enum order.
const std::vector<Capability>& allCapabilities();
// The names of the capabilities in `set`, in enum order.
std::vector<std::string> capabilityNames(const CapabilitySet& set);

}  // namespace arvane::security::auth
