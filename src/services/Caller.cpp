/*
 * Builds the descriptions of who is making a request, one factory for each kind of caller, and
 * names the doors they come through. Each factory starts from a default Caller and sets only the
 * flags of its kind; serviceAccount and signedBy build on signedInAs and add their own mark.
 * Nothing is verified here, so an identity must be checked before it is passed in.
 */
#include "services/Caller.h"

#include <utility>

namespace arvane::services {

std::string_view callerSourceName(CallerSource source) noexcept {
    switch (source) {
        case CallerSource::Rest: return "REST";
        case CallerSource::WebSocket: return "WebSocket";
        case CallerSource::Script: return "script";
        case CallerSource::OpcUa: return "OPC UA";
        case CallerSource::Mcp: return "MCP";
        case CallerSource::Notification: return "notification";
        case CallerSource::Signature: return "e-signature";
    }
    // Reached only by a value outside the enumeration, such as a cast integer.
    return "unknown";
}

// Both flags stay false, which is what anonymousCaller() tests; the name and role are just labels.
Caller Caller::anonymous(CallerSource source, std::string address) {
    Caller c;
    c.identity.username = "anonymous";
    c.identity.role = "Anonymous";
    c.source = source;
    c.address = std::move(address);
    return c;
}

Caller Caller::signedInAs(security::auth::TokenClaims identity, CallerSource source, std::string address) {
    Caller c;
    c.identity = std::move(identity);
    c.signedIn = true;
    c.source = source;
    c.address = std::move(address);
    return c;
}

Caller Caller::gatewayAs(std::string name, std::string role, CallerSource source, std::string address) {
    Caller c;
    c.identity.username = std::move(name);
    c.identity.role = std::move(role);
    // Sets gateway but not signedIn, so this is neither a person nor anonymous.
    c.gateway = true;
    c.source = source;
    c.address = std::move(address);
    return c;
}

Caller Caller::serviceAccount(std::string name, std::string role, CallerSource source, security::auth::CapabilitySet grants,
                              std::string address) {
    security::auth::TokenClaims identity;
    identity.username = std::move(name);
    identity.role = std::move(role);
    Caller c = signedInAs(std::move(identity), source, std::move(address));
    // Only this factory fills grants; elsewhere it stays unset, which differs from an empty set.
    c.grants = std::move(grants);
    return c;
}

Caller Caller::signedBy(security::auth::TokenClaims signer, std::string address) {
    Caller c = signedInAs(std::move(signer), CallerSource::Signature, std::move(address));
    c.signature = true;
    return c;
}

}  // namespace arvane::services
