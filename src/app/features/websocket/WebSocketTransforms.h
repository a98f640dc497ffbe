#pragma once
// The WebSocket server's transform chains, run by the value-transform
// evaluator.

#include "transforms/TransformEvaluator.h"
#include "websocket/TransformChain.h"

namespace arvane::app {

class WebSocketTransformEvaluator final : public websocket::ITransformEvaluator {
public:
    // `scripts` may be null: script and node steps then fail as unavailable.
    explicit WebSocketTransformEvaluator(transforms::IScriptRunner* scripts) : evaluator_(scripts) {}

    nlohmann::json applyChain(const nlohmann::json& value, const websocket::TransformChain& chain,
                              std::optional<websocket::TransformError>& error) const override;
    void evaluateFinal(
        nlohmann::json value, websocket::TransformChain chain, const services::Caller& caller,
        std::function<void(nlohmann::json, std::optional<websocket::TransformError>)> done) const override;
    bool runsScripts() const override { return evaluator_.scriptRunner() != nullptr; }

private:
    transforms::TransformEvaluator evaluator_;
};

}  // namespace arvane::app
