/*
 * Translates between the WebSocket server's chain and error types and those of the transform
 * evaluator. Both entry points convert the chain with toConfigs; applyChain returns its result
 * directly, while evaluateFinal delivers it through a callback.
 */
#include "app/features/websocket/WebSocketTransforms.h"

namespace arvane::app {

namespace {

// The steps as compiled when their chain was read; a step built without
// that is read here.
std::vector<transforms::TransformConfig> toConfigs(const websocket::TransformChain& chain) {
    // Gives one config per step in chain order, so a step index in an error still points into the
    // original chain. An uncompiled step is wrapped in a one-element array because parseConfigs
    // reads lists, and the front of the answer is taken.
    std::vector<transforms::TransformConfig> configs;
    configs.reserve(chain.size());
    for (const auto& step : chain) {
        if (step.compiled)
            configs.push_back(*step.compiled);
        else
            configs.push_back(
                std::move(transforms::TransformEvaluator::parseConfigs(nlohmann::json::array({step.config})).front()));
    }
    return configs;
}

websocket::TransformError toWebSocket(const transforms::TransformEvaluator::TransformError& e) {
    return {static_cast<std::size_t>(e.step), e.kind, e.code, e.message};
}

}  // namespace

nlohmann::json WebSocketTransformEvaluator::applyChain(const nlohmann::json& value,
                                                       const websocket::TransformChain& chain,
                                                       std::optional<websocket::TransformError>& error) const {
    transforms::TransformEvaluator::TransformError failure;
    auto result = transforms::TransformEvaluator::applyAll(value, toConfigs(chain), &failure, {});
    // A failure counts once its kind or code is set. Otherwise error is left untouched, so the
    // caller should pass it in empty.
    if (!failure.kind.empty() || !failure.code.empty()) error = toWebSocket(failure);
    return result;
}

void WebSocketTransformEvaluator::evaluateFinal(
    nlohmann::json value, websocket::TransformChain chain, const services::Caller& caller,
    std::function<void(nlohmann::json, std::optional<websocket::TransformError>)> done) const {
    // The callback is moved into the adapter lambda, which owns it until the evaluator answers;
    // nothing here refers back to this call's locals.
    evaluator_.evaluateFinal(
        std::move(value), toConfigs(chain),
        [done = std::move(done)](nlohmann::json result,
                                 std::optional<transforms::TransformEvaluator::TransformError> error) {
            std::optional<websocket::TransformError> converted;
            if (error) converted = toWebSocket(*error);
            done(std::move(result), std::move(converted));
        },
        websocket::scriptCallerOf(caller));
}

}  // namespace arvane::app
