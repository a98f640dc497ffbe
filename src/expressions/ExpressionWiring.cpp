/*
 * Connects the derived-tag engine to the runtime through its interface: one function supplies the
 * maker, one recovers the concrete type, and one links engine and tag groups in both directions.
 */
#include "expressions/ExpressionWiring.h"

#include "core/groups/TagGroupManager.h"
#include "core/tags/EventBus.h"
#include "core/tags/TagManager.h"
#include "expressions/ExpressionEngine.h"

namespace arvane::expressions {

core::RuntimeFactories withExpressionEngine(core::RuntimeFactories factories) {
    factories.makeExpressionEngine = [](core::TagManager& tags, core::EventBus& bus) {
        return core::ExpressionEnginePtr(new ExpressionEngine(&tags, &bus));
    };
    return factories;
}

ExpressionEngine* asExpressionEngine(core::IExpressionEngine* engine) noexcept {
    return dynamic_cast<ExpressionEngine*>(engine);
}

void connectExpressionEngine(core::IExpressionEngine* engine, core::TagGroupManager& groups) {
    ExpressionEngine* derived = asExpressionEngine(engine);
    if (derived == nullptr) {
        // Without an engine the groups still get an evaluator, one that gives no answer.
        groups.setExpressionEvaluator([](const std::string&) { return std::optional<bool>(); });
        return;
    }
    derived->setTagGroupManager(&groups);
    // The lambda holds a bare pointer, so the engine must outlive the groups' use of it.
    groups.setExpressionEvaluator([derived](const std::string& expression) -> std::optional<bool> {
        const auto result = derived->evaluateStandalone(expression);
        if (!result.ok) return std::nullopt;
        // Any non-zero value is true, -0.5 as well as 2.
        return result.value != 0.0;
    });
}

}  // namespace arvane::expressions
