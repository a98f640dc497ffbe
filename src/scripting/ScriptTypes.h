#pragma once
// Plain types shared by the script engine and the code that calls it. No
// interpreter header is reachable from here.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "services/Caller.h"

namespace arvane::scripting {

// For whom a piece of script work runs: the gateway itself (its timers, tag
// events and alarm pipelines, named "script" in audit rows) or the session
// that asked, signed in or not.
inline services::Caller gatewayScriptCaller() {
    return services::Caller::gatewayAs("script", "script", services::CallerSource::Script);
}
inline services::Caller sessionScriptCaller(std::string user, std::string role) {
    security::auth::TokenClaims claims;
    claims.username = std::move(user);
    claims.role = std::move(role);
    return services::Caller::signedInAs(std::move(claims), services::CallerSource::Script);
}
inline services::Caller anonymousScriptCaller() { return services::Caller::anonymous(services::CallerSource::Script); }

enum class SandboxLevel : std::int32_t { None = 0, Legacy = 1, Standard = 2, Strict = 3 };

// How a strict script runs: its time limit, whether it sees a read-only view
// of the `arvane` module, and the host functions it may call back into.
struct StrictOptions {
    std::uint64_t timeoutMs = 5000;
    bool exposeModule = false;
    // (method name, argument JSON text) -> reply JSON text; empty: no facade.
    std::function<std::string(const std::string&, const std::string&)> facade;
    std::vector<std::string> facadeMethods;
    // The function the script must define, called as handler(params, facade);
    // empty: the script sets a module-level `result` itself.
    std::string handler;
};

// (result JSON text, ok, error text); called exactly once.
using EvaluationCallback = std::function<void(std::string, bool, std::string)>;

}  // namespace arvane::scripting
