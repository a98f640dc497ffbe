#pragma once
// The one seam to the scripting engine for the code that runs a function
// body on a caller's behalf: the script steps of value transforms (REST
// preview, WebSocket subscriptions) and the WebSocket channel's script
// bindings. It sits at the lowest layer that both use, so the caller travels
// as plain data; the engine's side turns it back into the caller its writes
// and their audit rows name.

#include <cstdint>
#include <functional>
#include <string>

namespace arvane::transforms {

// For whom a script runs: the gateway itself, or the client that asked,
// signed in or not, and the address it asked from.
struct ScriptCaller {
    enum class Kind : std::uint8_t { Gateway, Anonymous, SignedIn };

    Kind kind = Kind::Gateway;
    // A signed-in caller's account and role; empty otherwise.
    std::string username;
    std::string role;
    // The client's address, which the audit rows of the script's writes
    // carry; empty for the gateway's own work.
    std::string address;

    static ScriptCaller gateway() { return {}; }
    static ScriptCaller anonymous(std::string address = {}) { return {Kind::Anonymous, {}, {}, std::move(address)}; }
    static ScriptCaller signedIn(std::string username, std::string role, std::string address = {}) {
        return {Kind::SignedIn, std::move(username), std::move(role), std::move(address)};
    }
};

// (result JSON text, ok, error text)
using ScriptCompletion = std::function<void(std::string, bool, std::string)>;

class IScriptRunner {
public:
    virtual ~IScriptRunner() = default;
    // Runs `code` as a function body with the JSON text `inputJson` as its
    // argument, for `caller`; `label` names the run in the engine's log.
    // Calls `done` exactly once, on the calling thread or later on another.
    virtual void evaluateFunctionBody(std::string code, std::string inputJson, ScriptCaller caller, std::string label,
                                      ScriptCompletion done) = 0;
};

}  // namespace arvane::transforms
