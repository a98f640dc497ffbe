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
    }
    return "unknown";
}

Caller Caller::anonymous(CallerSource source, std::string address) {
    Caller c;
    c.identity.username = "anonymous";
    c.identity.role = "Anonymous";
    c.source = source;
    c.address = std::move(address);
    return c;
}

Caller Caller::signedInAs(api::TokenClaims identity, CallerSource source, std::string address) {
    Caller c;
    c.identity = std::move(identity);
    c.signedIn = true;
    c.source = source;
    c.address = std::move(address);
    return c;
}

}  // namespace arvane::services
