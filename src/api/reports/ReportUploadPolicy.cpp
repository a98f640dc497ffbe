/*
 * Decides whether a report upload may connect, first by host name and then by numeric address, and
 * returns the reason for a refusal.
 */
#include "api/reports/ReportUploadPolicy.h"

#include "outbound/DestinationRules.h"
#include "outbound/IpAddress.h"
#include "outbound/OutboundPolicy.h"

namespace arvane::api {

std::optional<std::string> reportUploadRefusal(const outbound::OutboundPolicy& policy, const std::string& host,
                                               const std::string& address) {
    if (!policy.invalidReason.empty()) return "the outbound settings are invalid: " + policy.invalidReason;
    const outbound::HostVerdict byName = outbound::checkHost(policy, host);
    if (byName.denied) return byName.reason;
    const auto ip = outbound::parseIpAddress(address);
    // An address that cannot be parsed is refused, not let through.
    if (!ip) return "the address '" + address + "' cannot be read";
    // The name's verdict is passed on, so the address check knows whether the host was allowed by
    // name.
    const outbound::AddressVerdict verdict = outbound::denialReason(policy, *ip, byName.allowedByName);
    if (!verdict.allowed) return verdict.reason;
    return std::nullopt;
}

}  // namespace arvane::api
