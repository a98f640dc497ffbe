#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "outbound/IpAddress.h"

namespace arvane::outbound {

struct OutboundPolicy;
struct OutboundSecret;

// Exactly one of `cidr` and `hostPattern` is set; `text` is the canonical
// form, quoted in refusals and written back to the settings.
struct DestinationRule {
    std::optional<Cidr> cidr;
    std::optional<std::string> hostPattern;  // lower case: "*", "*.name" or a name
    std::string text;
};

struct HostVerdict {
    bool denied = false;
    bool allowedByName = false;
    std::string reason;
};

struct AddressVerdict {
    bool allowed = true;
    std::string reason;
};

// On failure `error` receives the location, ": " and the message.
std::optional<DestinationRule> parseDestinationRule(const nlohmann::json& value, std::string_view location,
                                                    std::string* error = nullptr);
bool hostPatternMatches(std::string_view pattern, std::string_view host);
HostVerdict checkHost(const OutboundPolicy& policy, std::string_view host);
// The address a connection is about to be opened to.
AddressVerdict denialReason(const OutboundPolicy& policy, const IpAddress& address, bool allowedByName);
bool secretAllowsHost(const OutboundSecret& secret, std::string_view host, const std::optional<IpAddress>& literal);

// The IPv4 address carried inside an IPv6 one (mapped, NAT64, 6to4 or
// IPv4-compatible), so that IPv4 rules also catch those spellings.
std::optional<IpAddress> embeddedIpv4(const IpAddress& address);

}  // namespace arvane::outbound
