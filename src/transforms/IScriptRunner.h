#pragma once
// The seam to the scripting engine that runs script steps: a function body,
// the input as JSON text and the caller in, one completion out.

#include <cstdint>
#include <functional>
#include <string>

namespace arvane::transforms {

// The identity a script step runs under.
struct ScriptIdentity {
    std::int32_t kind = 0;
    bool flag = false;
    std::string username;
    std::string role;
};

// (result JSON text, ok, error text)
using ScriptCompletion = std::function<void(std::string, bool, std::string)>;

class IScriptRunner {
public:
    virtual ~IScriptRunner() = default;
    // Calls `done` exactly once, on the calling thread or later on another.
    virtual void evaluateFunctionBody(std::string code, std::string inputJson, ScriptCompletion done,
                                      ScriptIdentity caller, std::string label) = 0;
};

}  // namespace arvane::transforms
