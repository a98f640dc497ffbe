/*
 * Walks a compiled expression tree recursively and yields one LangValue. evaluateExpression
 * fetches the shared tree, rethrows a stored compile error, and otherwise hands the root to
 * evaluateNode, which picks the work by node kind; the chain and call helpers recurse back into
 * it. The tree is only read, so the state that changes is the text counter in the context. That
 * counter is not reset here, so evaluations that share a context share one text budget.
 */
#include "transforms/LangEvaluator.h"

#include <cmath>

#include "transforms/Builtins.h"
#include "transforms/LangCompiler.h"
#include "transforms/TextHelpers.h"

namespace arvane::transforms {

namespace {

// Bools and null are not comparable here, so true < 2 is false, although toNumber would count true
// as 1.
bool comparableNumber(const LangValue& v, double& out) {
    if (v.type == LangValue::Type::Number) {
        out = v.number;
        return true;
    }
    return v.type == LangValue::Type::String && parseNumberText(v.text, out);
}

// Two texts compare byte by byte, even when both look numeric: "10" < "9" is true. With a number
// on either side the other operand is read as a number, so "10" < 9 is false.
LangValue compare(const std::string& op, const LangValue& a, const LangValue& b) {
    bool result = false;
    if (a.type == LangValue::Type::String && b.type == LangValue::Type::String) {
        const int c = a.text.compare(b.text);
        result = op == "<" ? c < 0 : op == "<=" ? c <= 0 : op == ">" ? c > 0 : c >= 0;
        return LangValue::boolean(result);
    }
    double x = 0;
    double y = 0;
    // An operand that is not comparable makes all four operators false instead of throwing, so a <
    // b and a >= b can both be false.
    if (!comparableNumber(a, x) || !comparableNumber(b, y)) return LangValue::boolean(false);
    result = op == "<" ? x < y : op == "<=" ? x <= y : op == ">" ? x > y : x >= y;
    return LangValue::boolean(result);
}

// The size is checked and charged before the append, so an oversized join fails without being
// built. Each join charges its whole result: joining three 10-byte texts in a chain charges 20,
// then 30.
LangValue joinTexts(const LangValue& a, const LangValue& b, const LangContext& context) {
    std::string left = valueToText(a);
    const std::string right = valueToText(b);
    checkBuiltTextSize(left.size() + right.size(), "+");
    chargeBuiltText(context, left.size() + right.size());
    left += right;
    return LangValue::str(std::move(left));
}

// Tests the operators in turn and treats whatever is left as a power, so a new operator needs its
// own branch above the last line. && and || are handled in evaluateChain, because here both
// operands are already evaluated.
LangValue applyInfix(const std::string& op, const LangValue& a, const LangValue& b, const LangContext& context) {
    if (op == "==") return LangValue::boolean(looseEquals(a, b));
    if (op == "!=") return LangValue::boolean(!looseEquals(a, b));
    if (op == "<" || op == "<=" || op == ">" || op == ">=") return compare(op, a, b);
    if (op == "+") {
        // Text is tested before null, so null + "a" gives "a" while null + 1 gives null.
        if (a.type == LangValue::Type::String || b.type == LangValue::Type::String)
            return joinTexts(a, b, context);
        if (a.isNull() || b.isNull()) return LangValue::null();
        return LangValue::num(toNumber(a) + toNumber(b));
    }
    // Null passes through arithmetic; without this line toNumber would throw E_TYPE for it.
    if (a.isNull() || b.isNull()) return LangValue::null();
    const double x = toNumber(a);
    const double y = toNumber(b);
    if (op == "-") return LangValue::num(x - y);
    if (op == "*") return LangValue::num(x * y);
    if (op == "/") {
        if (y == 0) throw LangError{"E_DIV0", "division by zero"};
        return LangValue::num(x / y);
    }
    if (op == "%") {
        if (y == 0) throw LangError{"E_DIV0", "remainder by zero"};
        // The result takes the sign of the left operand: -7 % 3 is -1.
        return LangValue::num(std::fmod(x, y));
    }
    return LangValue::num(std::pow(x, y));
}

// Folds from the left in a loop, so a long run adds no recursion depth of its own. For 10 - 4 - 3
// the accumulator goes 10, 6, 3.
LangValue evaluateChain(const LangNode& node, const LangContext& context) {
    LangValue acc = evaluateNode(*node.children[0], context);
    for (std::size_t i = 0; i < node.operators.size(); ++i) {
        const std::string& op = node.operators[i];
        const LangNode& right = *node.children[i + 1];
        if (op == "&&") {
            // The C++ && skips the right operand once the left is falsy, so errors in it are not
            // raised and its text is not charged. The result is a bool, not one of the operands.
            acc = LangValue::boolean(isTruthy(acc) && isTruthy(evaluateNode(right, context)));
        } else if (op == "||") {
            acc = LangValue::boolean(isTruthy(acc) || isTruthy(evaluateNode(right, context)));
        } else {
            acc = applyInfix(op, acc, evaluateNode(right, context), context);
        }
    }
    return acc;
}

LangValue evaluateCall(const LangNode& node, const LangContext& context) {
    const BuiltinFunction& builtin = *node.builtin;
    // Only the chosen branch is evaluated, so if(value == 0, 0, 10 / value) does not raise E_DIV0
    // for 0. Children 0 to 2 are read without a count check here.
    if (builtin.name == "if" || builtin.name == "iif") {
        const bool pick = isTruthy(evaluateNode(*node.children[0], context));
        return evaluateNode(*node.children[pick ? 1 : 2], context);
    }
    if (builtin.name == "coalesce") {
        for (const auto& child : node.children) {
            LangValue v = evaluateNode(*child, context);
            // Stops at the first value that is not null, leaving later arguments unevaluated.
            // False, 0 and empty text count as values.
            if (!v.isNull()) return v;
        }
        return LangValue::null();
    }
    std::vector<LangValue> args;
    args.reserve(node.children.size());
    for (const auto& child : node.children) args.push_back(evaluateNode(*child, context));
    LangValue result = builtin.function(args, context);
    // Every builtin that makes text is held here, the ones added later too;
    // those that could multiply their input refuse before building.
    if (result.type == LangValue::Type::String) {
        checkBuiltTextSize(result.text.size(), builtin.name);
        chargeBuiltText(context, result.text.size());
    }
    return result;
}

}  // namespace

LangValue evaluateNode(const LangNode& node, const LangContext& context) {
    switch (node.kind) {
        case LangNode::Kind::Literal:
            return node.literal;
        case LangNode::Kind::Input:
            return context.value;
        case LangNode::Kind::Prefix: {
            const LangValue operand = evaluateNode(*node.children[0], context);
            if (node.op == "!") return LangValue::boolean(!isTruthy(operand));
            // Negating null stays null, as in the other arithmetic.
            if (operand.isNull()) return operand;
            return LangValue::num(-toNumber(operand));
        }
        case LangNode::Kind::Chain:
            return evaluateChain(node, context);
        case LangNode::Kind::Power: {
            const LangValue base = evaluateNode(*node.children[0], context);
            return applyInfix("**", base, evaluateNode(*node.children[1], context), context);
        }
        case LangNode::Kind::Conditional: {
            const bool pick = isTruthy(evaluateNode(*node.children[0], context));
            return evaluateNode(*node.children[pick ? 1 : 2], context);
        }
        case LangNode::Kind::Call:
            return evaluateCall(node, context);
    }
    return LangValue::null();
}

LangValue evaluateExpression(const std::string& expression, const LangContext& context) {
    // The shared pointer keeps the tree alive for the whole evaluation, even if the cache is
    // cleared meanwhile.
    const auto compiled = compileExpression(expression);
    if (compiled->error) throw *compiled->error;
    return evaluateNode(*compiled->root, context);
}

}  // namespace arvane::transforms
