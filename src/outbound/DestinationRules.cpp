/*
 * Turns allow and deny entries from JSON into rules and judges destinations against them in two
 * stages. checkHost tests the name before any address is known, and denialReason tests an address,
 * taking along whether the name was allowed. In both stages the deny list is read before the allow
 * list. Hosts are lowered before comparing, while rule patterns are expected to be lower case
 * already, as parseDestinationRule leaves them.
 */
#include "outbound/DestinationRules.h"

#include <nlohmann/json.hpp>

#include "outbound/OutboundPolicy.h"
#include "core/base/Ascii.h"

namespace arvane::outbound {

namespace {

bool isLabelByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// A trailing dot fails here: "erp.local." ends in an empty label. The caps of 253 and 63 are the
// DNS limits for a name and a label.
bool isHostName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t pos = 0;
    while (true) {
        const std::size_t dot = name.find('.', pos);
        const std::string_view label = name.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        if (label.empty() || label.size() > 63) return false;
        for (const char c : label)
            if (!isLabelByte(c)) return false;
        if (dot == std::string_view::npos) return true;
        pos = dot + 1;
    }
}

bool isHostPattern(std::string_view text) {
    if (text == "*") return true;
    if (text.size() > 2 && text.substr(0, 2) == "*.") return isHostName(text.substr(2));
    return isHostName(text);
}

bool ruleContains(const DestinationRule& rule, const IpAddress& address, const std::optional<IpAddress>& inner) {
    if (!rule.cidr) return false;
    return cidrContains(*rule.cidr, address) || (inner && cidrContains(*rule.cidr, *inner));
}

}  // namespace


std::optional<DestinationRule> parseDestinationRule(const nlohmann::json& value, std::string_view location,
                                                    std::string* error) {
    auto fail = [&](const std::string& message) -> std::optional<DestinationRule> {
        if (error) *error = std::string(location) + ": " + message;
        return std::nullopt;
    };
    if (!value.is_string()) return fail("must be a string");
    const std::string text = core::lowerAscii(trimWhitespace(value.get_ref<const std::string&>()));
    if (text.empty()) return fail("must not be empty");
    std::string cidrError;
    if (const auto cidr = parseCidr(text, &cidrError)) {
        DestinationRule rule;
        rule.cidr = *cidr;
        rule.text = formatCidr(*cidr);
        return rule;
    }
    if (!cidrError.empty()) return fail(cidrError);
    if (!isHostPattern(text))
        return fail("'" + text + "' is neither a host name (erp.plant.local, *.corp.example) nor an address or CIDR");
    DestinationRule rule;
    rule.hostPattern = text;
    rule.text = text;
    return rule;
}

bool hostPatternMatches(std::string_view pattern, std::string_view host) {
    if (pattern == "*") return true;
    const std::string lowered = core::lowerAscii(host);
    if (pattern.size() >= 3 && pattern.substr(0, 2) == "*.") {
        // The suffix keeps its dot: "*.corp.example" matches "a.corp.example" and
        // "a.b.corp.example", but neither "corp.example" nor "mycorp.example".
        const std::string_view suffix = pattern.substr(1);
        return lowered.size() > suffix.size() && std::string_view(lowered).ends_with(suffix);
    }
    return lowered == pattern;
}

HostVerdict checkHost(const OutboundPolicy& policy, std::string_view host) {
    HostVerdict verdict;
    for (const auto& rule : policy.deny) {
        if (rule.hostPattern && hostPatternMatches(*rule.hostPattern, host)) {
            verdict.denied = true;
            verdict.reason = "host '" + std::string(host) + "' is on the deny list (" + rule.text + ")";
            return verdict;
        }
    }
    // No match here is not a refusal; it leaves allowedByName false for denialReason to weigh.
    for (const auto& rule : policy.allow)
        if (rule.hostPattern && hostPatternMatches(*rule.hostPattern, host)) verdict.allowedByName = true;
    return verdict;
}

std::optional<IpAddress> embeddedIpv4(const IpAddress& address) {
    if (!address.isV6) return std::nullopt;
    const auto& b = address.bytes;
    auto zero = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (b[i] != 0) return false;
        return true;
    };
    auto fromBytes = [&](std::size_t at) {
        // isV6 stays false, so cidrContains will compare the result with IPv4 rules.
        IpAddress v4;
        for (std::size_t i = 0; i < 4; ++i) v4.bytes[i] = b[at + i];
        return v4;
    };
    if (zero(0, 10) && b[10] == 0xff && b[11] == 0xff) return fromBytes(12);
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12)) return fromBytes(12);
    // 6to4 carries the IPv4 address right after 2002: 2002:a00:1:: gives 10.0.0.1.
    if (b[0] == 0x20 && b[1] == 0x02) return fromBytes(2);
    // IPv4-compatible; "::" and "::1" are IPv6's own.
    if (zero(0, 12) && !(zero(12, 15) && b[15] <= 1)) return fromBytes(12);
    return std::nullopt;
}

AddressVerdict denialReason(const OutboundPolicy& policy, const IpAddress& address, bool allowedByName) {
    const std::string text = formatIpAddress(address);
    const auto inner = embeddedIpv4(address);
    for (const auto& rule : policy.deny)
        if (ruleContains(rule, address, inner)) return {false, text + " is on the deny list (" + rule.text + ")"};
    // An allow entry by address ends the test before the class is looked at, which makes it the
    // one way to reach loopback or metadata addresses.
    for (const auto& rule : policy.allow)
        if (ruleContains(rule, address, inner)) return {true, {}};
    const AddressClass kind = classifyAddress(address);
    if (kind != AddressClass::Public && kind != AddressClass::Private)
        return {false, text + " is a " + std::string(addressClassName(kind)) +
                           " address; only an allow-list address or CIDR entry can permit it"};
    if (policy.allowListOnly) {
        if (allowedByName) return {true, {}};
        return {false, text + " is not on the allow list, and only allow-list destinations may be called"};
    }
    if (kind == AddressClass::Private && policy.blockPrivate && !allowedByName)
        return {false, text + " is a private address, and private addresses are blocked"};
    return {true, {}};
}

bool secretAllowsHost(const OutboundSecret& secret, std::string_view host, const std::optional<IpAddress>& literal) {
    for (const auto& rule : secret.hosts) {
        if (rule.hostPattern && hostPatternMatches(*rule.hostPattern, host)) return true;
        // A CIDR entry needs a literal address, so it cannot match a host given by name. An empty
        // host list allows nothing.
        if (rule.cidr && literal && cidrContains(*rule.cidr, *literal)) return true;
    }
    return false;
}

}  // namespace arvane::outbound
