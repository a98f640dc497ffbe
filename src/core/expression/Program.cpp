/*
 * Runs a compiled expression as a flat instruction list over a stack of doubles, with truth held
 * as 1.0 and 0.0. The loop does the commonest operators inline and hands the other binary ones to
 * applyBinary. Variables are read through their pointers on each run, so a run sees the values
 * stored at that moment. The loop does not check the stack's bounds: stackDepth_ must cover the
 * deepest point the code reaches.
 */
#include <cmath>
#include <memory>

#include "core/expression/Builtins.h"
#include "core/expression/Expression.h"
#include "core/expression/Instruction.h"

namespace arvane::core::expression {

// Any operator other than Neg is taken as logical not.
double applyUnary(Op op, double a) noexcept {
    return op == Op::Neg ? -a : (a == 0.0 ? 1.0 : 0.0);
}

// Both operands are already computed here, so And and Or skip nothing. NaN differs from 0.0 and so
// counts as true.
double applyBinary(Op op, double a, double b) noexcept {
    switch (op) {
        case Op::Add: return a + b;
        case Op::Sub: return a - b;
        case Op::Mul: return a * b;
        case Op::Div: return a / b;
        case Op::Mod: return std::fmod(a, b);
        case Op::Pow: return std::pow(a, b);
        case Op::Lt: return a < b ? 1.0 : 0.0;
        case Op::Le: return a <= b ? 1.0 : 0.0;
        case Op::Gt: return a > b ? 1.0 : 0.0;
        case Op::Ge: return a >= b ? 1.0 : 0.0;
        case Op::Eq: return nearlyEqual(a, b) ? 1.0 : 0.0;
        case Op::Ne: return nearlyEqual(a, b) ? 0.0 : 1.0;
        case Op::And: return a != 0.0 && b != 0.0 ? 1.0 : 0.0;
        case Op::Or: return a != 0.0 || b != 0.0 ? 1.0 : 0.0;
        case Op::Xor: return (a != 0.0) != (b != 0.0) ? 1.0 : 0.0;
        default: return 0.0;
    }
}

Program::Program() = default;
Program::~Program() = default;
Program::Program(Program&&) noexcept = default;
Program& Program::operator=(Program&&) noexcept = default;

bool Program::isConstant() const noexcept { return code_.size() == 1 && code_[0].op == Op::Const; }
std::size_t Program::instructionCount() const noexcept { return code_.size(); }

double Program::evaluate() const {
    constexpr std::size_t kLocal = 32;
    double local[kLocal];
    std::unique_ptr<double[]> heap;
    double* stack = local;
    // Up to 32 values fit in the local array; only deeper programs pay for an allocation.
    if (stackDepth_ > kLocal) {
        heap = std::make_unique<double[]>(stackDepth_);
        stack = heap.get();
    }
    double* top = stack - 1;  // the last pushed value
    const Instruction* const code = code_.data();
    const std::size_t size = code_.size();
    for (std::size_t pc = 0; pc < size; ++pc) {
        const Instruction& in = code[pc];
        switch (in.op) {
            case Op::Const: *++top = in.constant; break;
            case Op::Var: *++top = *in.variable; break;
            case Op::Neg: *top = -*top; break;
            case Op::Not: *top = *top == 0.0 ? 1.0 : 0.0; break;
            // After the decrement top[0] is the left operand and top[1] the right, and the result
            // replaces the left: 7 then 2 under Sub leaves 5.
            case Op::Add: --top, *top = top[0] + top[1]; break;
            case Op::Sub: --top, *top = top[0] - top[1]; break;
            case Op::Mul: --top, *top = top[0] * top[1]; break;
            case Op::Div: --top, *top = top[0] / top[1]; break;
            case Op::Mod:
            case Op::Pow:
            case Op::Lt:
            case Op::Le:
            case Op::Gt:
            case Op::Ge:
            case Op::Eq:
            case Op::Ne:
            case Op::And:
            case Op::Or:
            case Op::Xor: --top, *top = applyBinary(in.op, top[0], top[1]); break;
            case Op::Call: {
                // The arguments lie in push order, the last one on top. With three, args is top -
                // 2; with none, it is the free slot above top, so the result is simply pushed.
                double* args = top - in.count + 1;
                const double r = in.fn(in.context, args, in.count);
                top = args;
                *top = r;
                break;
            }
            // The target is an instruction index, less one because the loop increments pc next:
            // target 7 sets 6.
            case Op::Jump: pc = in.count - 1; break;
            case Op::JumpIfZero:
                // The condition is popped whether or not the jump is taken.
                if (*top-- == 0.0) pc = in.count - 1;
                break;
        }
    }
    return size == 0 ? 0.0 : *top;
}

}  // namespace arvane::core::expression
