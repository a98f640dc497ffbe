#pragma once
// The transform language's lexer, parser and process-wide compile cache.
// Compiled trees are immutable and shared by every evaluation that uses them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transforms/LangValue.h"

namespace arvane::transforms {

struct BuiltinFunction;

struct LangToken {
    enum class Kind { Number, String, Name, Operator, End };
    Kind kind = Kind::End;
    std::string text;
    double number = 0;
    int column = 0;
};

struct LangNode {
    // Chain is a run of one left-associative level ("a + b - c"): children
    // joined by `operators` in order, so long runs never nest deeply.
    enum class Kind { Literal, Input, Prefix, Chain, Power, Conditional, Call };
    Kind kind = Kind::Literal;
    LangValue literal;
    std::string op;                      // Prefix: "-" or "!"
    std::vector<std::string> operators;  // Chain: children.size() - 1 of them
    int column = 0;
    std::vector<std::unique_ptr<LangNode>> children;
    const BuiltinFunction* builtin = nullptr;
};

struct Compiled {
    std::unique_ptr<LangNode> root;
    std::optional<LangError> error;
};

// Longer texts fail to compile and are never cached, so the cache's memory
// stays bounded whatever clients send.
inline constexpr std::size_t kMaxExpressionBytes = 8 * 1024;

std::vector<LangToken> tokenize(const std::string& text);
// The same text always gives the same shared result until the cache is
// emptied (it holds at most 1025 entries and 1 MiB of text, and is cleared
// as a whole).
std::shared_ptr<const Compiled> compileExpression(const std::string& text);

}  // namespace arvane::transforms
