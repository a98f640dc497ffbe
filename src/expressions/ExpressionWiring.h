#pragma once

#include "core/config/RuntimeServices.h"

namespace arvane::core {
class TagGroupManager;
}

namespace arvane::expressions {

class ExpressionEngine;

// The runtime makers with the derived-tag engine filled in.
core::RuntimeFactories withExpressionEngine(core::RuntimeFactories factories = {});

// The engine behind the configuration's interface; null when there is none.
ExpressionEngine* asExpressionEngine(core::IExpressionEngine* engine) noexcept;

// Hands the engine the group rates for pacing, and the groups an evaluator of
// their driving expressions (non-zero: fast). Does nothing without an engine.
void connectExpressionEngine(core::IExpressionEngine* engine, core::TagGroupManager& groups);

}  // namespace arvane::expressions
