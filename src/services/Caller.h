#pragma once

#include <string>
#include <string_view>

#include "security/auth/TokenClaims.h"

namespace arvane::services {

// Every way into the tags. Refusals and audit rows do not depend on it; it
// tells logs and later policies who is calling.
enum class CallerSource { Rest, WebSocket, Script, OpcUa, Mcp };

std::string_view callerSourceName(CallerSource source) noexcept;

// Who asks: a verified identity or nobody, through which door, from where.
// The capabilities of a signed-in caller follow from its role.
struct Caller {
    api::TokenClaims identity;
    bool signedIn = false;
    CallerSource source = CallerSource::Rest;
    std::string address;

    // User "anonymous", role "Anonymous", as audit rows name such callers.
    static Caller anonymous(CallerSource source, std::string address = {});
    static Caller signedInAs(api::TokenClaims identity, CallerSource source, std::string address = {});
};

}  // namespace arvane::services
