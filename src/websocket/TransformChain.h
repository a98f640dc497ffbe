#pragma once
// Transform chains of screen bindings and subscriptions, and the seam to the
// engine that runs them: the server is given an ITransformEvaluator; without
// one every step reports that it cannot run.

#include "services/Caller.h"
#include "transforms/IScriptRunner.h"
#include "transforms/TransformConfig.h"
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace arvane::websocket {

struct TransformStep {
    std::string kind;  // "map", "format", "expression", "script", or what the client wrote
    nlohmann::json config;
    // The step read and compiled (a node graph into its script) once, when
    // the chain was read; every evaluation runs this.
    std::shared_ptr<const transforms::TransformConfig> compiled = nullptr;
};
using TransformChain = std::vector<TransformStep>;

struct TransformError {
    std::size_t step = 0;
    std::string kind;
    std::string code;
    std::string message;
};

// Steps as the client or the project wrote them, each compiled here; a step
// that is not an object with a text "type" is kept as kind "invalid" and
// fails when run.
TransformChain parseTransformChain(const nlohmann::json& transforms);
bool hasScriptStep(const TransformChain& chain);
// The connection's caller as the script runs it: who asks, and the client
// address that the audit rows of the script's writes carry.
transforms::ScriptCaller scriptCallerOf(const services::Caller& caller);


class ITransformEvaluator {
public:
    virtual ~ITransformEvaluator() = default;
    // Runs every step in order on the calling thread; on a failing step
    // fills `error` and returns the value reached so far.
    virtual nlohmann::json applyChain(const nlohmann::json& value, const TransformChain& chain,
                                      std::optional<TransformError>& error) const = 0;
    // May answer later on another thread; calls `done` exactly once.
    virtual void evaluateFinal(nlohmann::json value, TransformChain chain, const services::Caller& caller,
                               std::function<void(nlohmann::json, std::optional<TransformError>)> done) const = 0;
    // Whether evaluateFinal runs script steps (an engine is present).
    virtual bool runsScripts() const = 0;
};

// Stands in until the transform language is built: an empty chain passes
// the value through, any step fails with E_UNAVAILABLE (E_SCRIPT for a
// script step) and the value is left as it came.
class UnavailableTransformEvaluator final : public ITransformEvaluator {
public:
    nlohmann::json applyChain(const nlohmann::json& value, const TransformChain& chain,
                              std::optional<TransformError>& error) const override;
    void evaluateFinal(nlohmann::json value, TransformChain chain, const services::Caller& caller,
                       std::function<void(nlohmann::json, std::optional<TransformError>)> done) const override;
    bool runsScripts() const override { return false; }
};

}  // namespace arvane::websocket
