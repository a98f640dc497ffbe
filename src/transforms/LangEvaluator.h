#pragma once
// Evaluation of compiled transform expressions.

#include <string>

#include "transforms/LangValue.h"

namespace arvane::transforms {

struct LangNode;

// Compiles through the shared cache and evaluates; throws LangError for a
// compile error (every time) or an evaluation error.
LangValue evaluateExpression(const std::string& expression, const LangContext& context);
LangValue evaluateNode(const LangNode& node, const LangContext& context);

}  // namespace arvane::transforms
