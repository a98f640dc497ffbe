#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/expression/Instruction.h"
#include "core/expression/SymbolTable.h"

namespace arvane::core::expression {

enum class TextOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, Like, ILike, In };

// One node of a parsed expression, before folding and emission.
struct Node {
    enum class Kind : std::uint8_t { Number, Text, Variable, Unary, Binary, TextCompare, Conditional, Call };

    Kind kind = Kind::Number;
    Op op = Op::Const;  // Unary and Binary
    TextOp textOp = TextOp::Eq;
    std::int32_t position = 0;
    std::int32_t depth = 1;  // height of the subtree
    double number = 0.0;
    std::string text;
    const double* variable = nullptr;
    FunctionEntry function;
    std::vector<std::unique_ptr<Node>> kids;
};

using NodePtr = std::unique_ptr<Node>;

}  // namespace arvane::core::expression
