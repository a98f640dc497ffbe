/*
 * Turns expression text into a runnable Program in three passes: parse builds a tree, fold
 * replaces constant subtrees with numbers, and Emitter writes the rest as a flat instruction list.
 * The order matters, since folding removes the text comparisons, for which Emitter has no
 * instruction. Emitter also works out how deep the evaluation stack gets and stores that in the
 * program when finish is called.
 */
#include <algorithm>
#include <cmath>
#include <variant>
#include <vector>

#include "core/expression/Ast.h"
#include "core/expression/Builtins.h"
#include "core/expression/Expression.h"
#include "core/expression/Parser.h"
#include "core/expression/TextMatch.h"

namespace arvane::core::expression {

// These two are declared by hand here, so a change to their signatures has to be repeated in this
// place.
double applyBinary(Op op, double a, double b) noexcept;  // Program.cpp
double applyUnary(Op op, double a) noexcept;             // Program.cpp

namespace {

// Ordering is by byte value, so 'Z' sorts before 'a'. For In the left text is the one searched
// for: 'ell' in 'hello' is true, and an empty left text is found in any text.
bool compareTexts(TextOp op, const std::string& a, const std::string& b) {
    switch (op) {
        case TextOp::Eq: return a == b;
        case TextOp::Ne: return a != b;
        case TextOp::Lt: return a < b;
        case TextOp::Le: return a <= b;
        case TextOp::Gt: return a > b;
        case TextOp::Ge: return a >= b;
        case TextOp::Like: return wildcardMatch(a, b, false);
        case TextOp::ILike: return wildcardMatch(a, b, true);
        case TextOp::In: return b.find(a) != std::string::npos;
    }
    return false;
}

// Rewrites the node in place, so the parent's pointer to it stays valid. The children are freed,
// so nothing may refer to them afterwards.
void becomeNumber(Node& n, double value) {
    n.kind = Node::Kind::Number;
    n.number = value;
    n.kids.clear();
}

// True for a node without children as well, so a pure function called with no arguments is folded
// too.
bool allConstant(const Node& n) {
    return std::all_of(n.kids.begin(), n.kids.end(),
                       [](const NodePtr& k) { return k->kind == Node::Kind::Number; });
}

// Computes every subtree that reads no variable and calls nothing impure.
void fold(Node& n) {
    // Children go first so that constants travel upwards: in (2 + 3) * 4 the sum becomes 5, and
    // the product then sees two numbers and becomes 20.
    for (auto& kid : n.kids) fold(*kid);
    switch (n.kind) {
        case Node::Kind::Number:
        case Node::Kind::Text:
        case Node::Kind::Variable: return;
        case Node::Kind::TextCompare:
            // No constant check is needed, because the parser builds this node only from two text
            // literals.
            becomeNumber(n, compareTexts(n.textOp, n.kids[0]->text, n.kids[1]->text) ? 1.0 : 0.0);
            return;
        case Node::Kind::Unary:
            if (allConstant(n)) becomeNumber(n, applyUnary(n.op, n.kids[0]->number));
            return;
        case Node::Kind::Binary:
            if (allConstant(n)) becomeNumber(n, applyBinary(n.op, n.kids[0]->number, n.kids[1]->number));
            return;
        case Node::Kind::Conditional:
            // A constant condition removes the other branch even if that branch reads variables or
            // calls impure functions.
            if (n.kids[0]->kind == Node::Kind::Number) {
                // The chosen branch is taken out of n.kids before n is overwritten, because the
                // assignment frees the old children and would otherwise destroy its own source.
                NodePtr chosen = std::move(n.kids[n.kids[0]->number != 0.0 ? 1 : 2]);
                Node copy = std::move(*chosen);
                n = std::move(copy);
            }
            return;
        case Node::Kind::Call:
            // An impure call stays in the program even when its arguments are constant, so that it
            // runs at each evaluation.
            if (n.function.pure && allConstant(n)) {
                std::vector<double> args;
                args.reserve(n.kids.size());
                for (const auto& k : n.kids) args.push_back(k->number);
                becomeNumber(n, n.function.fn(n.function.context, args.data(), args.size()));
            }
            return;
    }
}

}  // namespace

// Declared outside the unnamed namespace on purpose of access: Program names
// arvane::core::expression::Emitter as its friend, and a class inside the unnamed namespace would
// be a different one.
class Emitter {
public:
    explicit Emitter(Program& program) : p_(program) {}

    // Whatever the node, its code leaves one more value on the stack than it found. The stack
    // effects passed to push depend on this.
    void emit(const Node& n) {
        using I = Program::Instruction;
        switch (n.kind) {
            case Node::Kind::Number: {
                I i;
                i.op = Op::Const;
                i.constant = n.number;
                push(i, 1);
                return;
            }
            case Node::Kind::Variable: {
                I i;
                i.op = Op::Var;
                i.variable = n.variable;
                push(i, 1);
                return;
            }
            case Node::Kind::Unary: {
                emit(*n.kids[0]);
                I i;
                i.op = n.op;
                push(i, 0);
                return;
            }
            case Node::Kind::Binary: {
                emit(*n.kids[0]);
                emit(*n.kids[1]);
                I i;
                i.op = n.op;
                push(i, -1);
                return;
            }
            case Node::Kind::Call: {
                for (const auto& k : n.kids) emit(*k);
                I i;
                i.op = Op::Call;
                i.count = static_cast<std::uint32_t>(n.kids.size());
                i.fn = n.function.fn;
                i.context = n.function.context;
                // The arguments are popped and one result is pushed: three arguments change the
                // depth by -2, none by +1.
                push(i, 1 - static_cast<int>(n.kids.size()));
                return;
            }
            // For variables a ? b : c the code is 0 load a, 1 JumpIfZero 4, 2 load b, 3 Jump 5, 4
            // load c. Both targets are unknown when the jumps are written and are filled in later.
            // The jumps are remembered by index, because code_ may reallocate as it grows.
            case Node::Kind::Conditional: {
                emit(*n.kids[0]);
                I jz;
                jz.op = Op::JumpIfZero;
                const std::size_t jzAt = p_.code_.size();
                push(jz, -1);
                emit(*n.kids[1]);
                I jmp;
                jmp.op = Op::Jump;
                const std::size_t jmpAt = p_.code_.size();
                push(jmp, -1);  // only one branch's value is on the stack at the join
                p_.code_[jzAt].count = static_cast<std::uint32_t>(p_.code_.size());
                emit(*n.kids[2]);
                p_.code_[jmpAt].count = static_cast<std::uint32_t>(p_.code_.size());
                return;
            }
            case Node::Kind::Text:
            case Node::Kind::TextCompare: return;  // folded before emission
        }
    }

    // Call after the last emit, since the maximum is not final before then. For variables a + b *
    // c the depth runs 1, 2, 3, 2, 1, so 3 is stored.
    void finish() { p_.stackDepth_ = static_cast<std::size_t>(maxDepth_); }

private:
    void push(const Program::Instruction& i, int stackEffect) {
        p_.code_.push_back(i);
        depth_ += stackEffect;
        maxDepth_ = std::max(maxDepth_, depth_);
    }

    Program& p_;
    int depth_ = 0;
    int maxDepth_ = 0;
};

CompileResult compile(std::string_view text, const SymbolTable& symbols) {
    auto parsed = parse(text, symbols);
    CompileResult result;
    // On this path program stays null, which is how the caller recognises the failure.
    if (auto* error = std::get_if<CompileError>(&parsed)) {
        result.error = std::move(*error);
        return result;
    }
    NodePtr root = std::move(std::get<NodePtr>(parsed));
    fold(*root);
    auto program = std::make_unique<Program>();
    Emitter emitter(*program);
    emitter.emit(*root);
    emitter.finish();
    result.program = std::move(program);
    return result;
}

}  // namespace arvane::core::expression
