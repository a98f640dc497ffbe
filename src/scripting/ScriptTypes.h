#pragma once
// Plain types shared by the script engine and the code that calls it. No
// interpreter header is reachable from here.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace arvane::scripting {

// For whom a piece of script work runs: the gateway itself (kind 0) or a
// person's session (kind 1), signed in or not.
struct ScriptCaller {
    std::int32_t kind = 1;
    bool anonymous = true;
    std::string user = "anonymous";
    std::string role = "anonymous";

    static ScriptCaller gateway() { return ScriptCaller{0, false, "script", "script"}; }
    static ScriptCaller person(std::string user, std::string role) {
        return ScriptCaller{1, false, std::move(user), std::move(role)};
    }
};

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
