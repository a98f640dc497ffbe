#include "websocket/TransformChain.h"

#include <algorithm>

#include "transforms/TransformEvaluator.h"

namespace arvane::websocket {

// Anything but an array gives an empty chain, which leaves values unchanged.
TransformChain parseTransformChain(const nlohmann::json& transforms) {
    TransformChain chain;
    if (!transforms.is_array()) return chain;
    chain.reserve(transforms.size());
    for (const auto& step : transforms) {
        TransformStep s;
        const auto type = step.is_object() ? step.find("type") : step.end();
        // The object test is repeated because for other JSON types `type` is merely an end
        // iterator.
        s.kind = (step.is_object() && type != step.end() && type->is_string()) ? type->get<std::string>() : "invalid";
        s.config = step;
        // The step is wrapped in an array of its own, so its result is the front entry.
        auto parsed = transforms::TransformEvaluator::parseSteps(nlohmann::json::array({step}));
        // Shared and const, so copies of the chain reuse one compiled step.
        s.compiled = std::make_shared<const transforms::TransformConfig>(std::move(parsed.front().config));
        chain.push_back(std::move(s));
    }
    return chain;
}

bool hasScriptStep(const TransformChain& chain) {
    return std::any_of(chain.begin(), chain.end(), [](const TransformStep& s) { return transforms::stepTypeRunsCode(s.kind); });
}

transforms::ScriptCaller scriptCallerOf(const services::Caller& caller) {
    if (caller.gateway) return transforms::ScriptCaller::gateway();
    if (caller.anonymousCaller()) return transforms::ScriptCaller::anonymous(caller.address);
    return transforms::ScriptCaller::signedIn(caller.identity.username, caller.identity.role, caller.address);
}

// Looks at the first step alone: no step can run here, so the error always names step 0.
nlohmann::json UnavailableTransformEvaluator::applyChain(const nlohmann::json& value, const TransformChain& chain,
                                                         std::optional<TransformError>& error) const {
    if (chain.empty()) return value;
    const auto& first = chain.front();
    if (first.kind == "script") {
        error = TransformError{0, first.kind, "E_SCRIPT", "Script engine unavailable"};
    } else if (first.kind == "invalid") {
        error = TransformError{0, first.kind, "E_CONFIG", "A transform step must be an object with a text 'type'"};
    } else {
        error = TransformError{0, first.kind, "E_UNAVAILABLE", "Value transforms are not available on this gateway"};
    }
    return value;
}

void UnavailableTransformEvaluator::evaluateFinal(
    nlohmann::json value, TransformChain chain, const services::Caller&,
    std::function<void(nlohmann::json, std::optional<TransformError>)> done) const {
    std::optional<TransformError> error;
    auto result = applyChain(value, chain, error);
    // Runs on the calling thread before evaluateFinal returns, so the caller must not hold a lock
    // that `done` needs.
    done(std::move(result), std::move(error));
}

}  // namespace arvane::websocket
