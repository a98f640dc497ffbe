#pragma once

#include <string_view>

#include "core/expression/SymbolTable.h"

namespace arvane::core::expression {

// The language's own functions (abs, min, max, sin, ...), all pure. `name`
// must be lower-case; null when there is no such function.
const FunctionEntry* findBuiltin(std::string_view lowerName);

// Equality with a relative tolerance of 1e-10, so 0.1 + 0.2 == 0.3 holds.
bool nearlyEqual(double a, double b) noexcept;

}  // namespace arvane::core::expression
