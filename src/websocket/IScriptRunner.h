#pragma once
// The seam to the script engine for script bindings. No engine is part of
// this gateway yet; without one the server answers "Script engine unavailable".

#include <functional>
#include <string>

#include "websocket/TransformChain.h"

namespace arvane::websocket {

class IScriptRunner {
public:
    virtual ~IScriptRunner() = default;
    // Runs `code` as a function body with the JSON argument; calls `done`
    // once with (result as JSON text, success, error text), possibly later
    // and on another thread.
    virtual void evaluateFunctionBody(std::string code, std::string argumentJson, const services::Caller& caller,
                                      std::string label,
                                      std::function<void(std::string, bool, std::string)> done) = 0;
};

}  // namespace arvane::websocket
