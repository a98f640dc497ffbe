#pragma once
// What other subsystems (screen bindings, transform steps) ask of the script
// engine: plain text in, a callback out.

#include <string>

#include "scripting/ScriptTypes.h"

namespace arvane::scripting {

class IScriptEvaluator {
public:
    virtual ~IScriptEvaluator() = default;
    // Runs `code` as the body of a function of one parameter `value` (the
    // parsed `valueJson`). The callback gets the returned value (or the
    // value bound to `result`) as compact JSON text. Answers at once on the
    // calling thread when the engine is not running, otherwise later on a
    // worker thread. Every run has a five-second limit.
    virtual void evaluateFunctionBody(std::string code, std::string valueJson, services::Caller caller,
                                      std::string label, EvaluationCallback done) = 0;
};

}  // namespace arvane::scripting
