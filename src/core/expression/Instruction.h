#pragma once

#include <cstdint>

#include "core/expression/Expression.h"

namespace arvane::core::expression {

enum class Op : std::uint8_t {
    Const,
    Var,
    Neg,
    Not,
    Add,
    Sub,
    Mul,
    Div,
    Mod,
    Pow,
    Lt,
    Le,
    Gt,
    Ge,
    Eq,
    Ne,
    And,
    Or,
    Xor,
    Call,        // count arguments on the stack, replaced by the result
    Jump,        // to target
    JumpIfZero,  // pops the condition
};

struct Program::Instruction {
    Op op = Op::Const;
    std::uint32_t count = 0;  // arguments of a call, or a jump target
    double constant = 0.0;
    const double* variable = nullptr;
    NativeFunction fn = nullptr;
    void* context = nullptr;
};

}  // namespace arvane::core::expression
