/*
 * Holds one transfer's policy and applies it in two steps: admit judges the URL, then attach hands
 * the same context to the connection guard, whose refusals connectionRefusal reports.
 */
#include "outbound/GuardedDestination.h"

#include "outbound/DestinationRules.h"

namespace arvane::outbound {

std::shared_ptr<const OutboundPolicy> defaultOutboundPolicy() {
    static const auto policy = std::make_shared<const OutboundPolicy>();
    return policy;
}

GuardedDestination::GuardedDestination(std::shared_ptr<const OutboundPolicy> policy)
    : policy_(policy ? std::move(policy) : defaultOutboundPolicy()) {
    // A raw pointer, valid because policy_ shares ownership for the guard's whole life, even if
    // the settings are replaced meanwhile.
    context_.policy = policy_.get();
}

std::string GuardedDestination::admit(const std::string& url) {
    if (!policy_->invalidReason.empty())
        return "outbound calls are refused until the outboundHttp settings are fixed: " + policy_->invalidReason;
    auto parsed = parseOutboundUrl(url);
    if (auto* refusal = std::get_if<std::string>(&parsed)) return *refusal;
    const auto& target = std::get<ParsedUrl>(parsed);
    const HostVerdict host = checkHost(*policy_, target.host);
    if (host.denied) return host.reason;
    // Kept for the connection test, which sees addresses and not the rule that allowed the name.
    context_.allowedByName = host.allowedByName;
    if (target.address) {
        const AddressVerdict verdict = denialReason(*policy_, *target.address, host.allowedByName);
        if (!verdict.allowed) return verdict.reason;
    }
    return {};
}

void GuardedDestination::attach(void* easy) { guardConnections(easy, context_); }

std::string GuardedDestination::connectionRefusal() const {
    return context_.refusals > 0 ? context_.lastRefusal : std::string();
}

}  // namespace arvane::outbound
