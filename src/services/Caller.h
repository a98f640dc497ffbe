#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "security/auth/Capability.h"
#include "security/auth/TokenClaims.h"

namespace arvane::services {

// Every way into the tags: the doors people and clients use, and the
// gateway's own work that writes tags (alarm notifications, signed writes).
enum class CallerSource { Rest, WebSocket, Script, OpcUa, Mcp, Notification, Signature };

std::string_view callerSourceName(CallerSource source) noexcept;

// Who asks, through which door, from where: nobody (anonymous), a verified
// person (whose capabilities follow from the role), or the gateway itself.
// The gateway holds every capability, yet a tag's own blocks (CanRead,
// read-only, disabled, signature) still hold for it. A signed write is a
// person's write whose signature the e-signature service has checked.
struct Caller {
    security::auth::TokenClaims identity;
    bool signedIn = false;
    bool gateway = false;
    bool signature = false;
    CallerSource source = CallerSource::Rest;
    std::string address;
    // For an account a door configures itself rather than the user store
    // (the OPC UA server's service account): the capabilities it holds.
    std::optional<security::auth::CapabilitySet> grants;

    bool anonymousCaller() const noexcept { return !signedIn && !gateway; }

    // User "anonymous", role "Anonymous", as audit rows name such callers.
    static Caller anonymous(CallerSource source, std::string address = {});
    static Caller signedInAs(security::auth::TokenClaims identity, CallerSource source, std::string address = {});
    // The gateway's own work, named as its audit rows name it ("script",
    // "pipeline:<id>/<node>"), with the role those rows carry.
    static Caller gatewayAs(std::string name, std::string role, CallerSource source, std::string address = {});
    static Caller serviceAccount(std::string name, std::string role, CallerSource source, security::auth::CapabilitySet grants,
                                 std::string address = {});
    // A write the signer re-authenticated for; its record is the signature's own.
    static Caller signedBy(security::auth::TokenClaims signer, std::string address = {});
};

}  // namespace arvane::services
