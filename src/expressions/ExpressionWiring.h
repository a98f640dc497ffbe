#pragma once

#include "core/config/RuntimeServices.h"

namespace arvane::core {

class ExpressionEngine;
class TagGroupManager;

// The runtime makers with the derived-tag engine filled in.
RuntimeFactories withExpressionEngine(RuntimeFactories factories = {});

// The engine behind the configuration's interface; null when there is none.
ExpressionEngine* asExpressionEngine(IExpressionEngine* engine) noexcept;

// Hands the engine the group rates for pacing, and the groups an evaluator of
// their driving expressions (non-zero: fast). Does nothing without an engine.
void connectExpressionEngine(IExpressionEngine* engine, TagGroupManager& groups);

}  // namespace arvane::core
