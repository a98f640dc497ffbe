#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outbound/DestinationRules.h"

namespace arvane::outbound {

// A named credential for outbound requests and the hosts it may reach. The
// value lives in the secret store under `secretRef`, never here.
struct OutboundSecret {
    std::string name;
    std::vector<DestinationRule> hosts;
    std::string secretRef;
    // Sent over plain http or without certificate checks only when set.
    bool allowInsecure = false;
};

// The operator's rules for the gateway's own HTTP calls. Built once and shared
// read-only; a change replaces the whole policy.
struct OutboundPolicy {
    std::vector<DestinationRule> allow;
    std::vector<DestinationRule> deny;
    bool blockPrivate = false;
    bool allowListOnly = false;
    std::int32_t timeoutMs = 10000;
    std::uint64_t maxRequestBytes = 1048576;
    std::uint64_t maxResponseBytes = 5242880;
    std::int32_t maxRedirects = 3;
    std::int32_t maxConcurrent = 16;
    std::vector<OutboundSecret> secrets;
    // Set only in a stand-in policy for invalid settings: every call is refused.
    std::string invalidReason;

    // Exact name, letter case counts.
    const OutboundSecret* findSecret(std::string_view name) const;
};

// Nothing and one error text (the first failure, members in key order) when
// the section is invalid; never throws for bad input. Null means defaults.
std::optional<OutboundPolicy> parsePolicy(const nlohmann::json& section, std::string* error = nullptr);
nlohmann::json policyToJson(const OutboundPolicy& policy);
std::string secretStoreName(std::string_view name);

}  // namespace arvane::outbound
