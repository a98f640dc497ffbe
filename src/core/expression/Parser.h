#pragma once

#include <string_view>
#include <variant>

#include "core/expression/Ast.h"
#include "core/expression/Expression.h"

namespace arvane::core::expression {

// Reads a whole text into a tree; the first fault ends the parse.
std::variant<NodePtr, CompileError> parse(std::string_view text, const SymbolTable& symbols);

}  // namespace arvane::core::expression
