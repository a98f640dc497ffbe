/*
 * Turns expression text into a syntax tree, or into one error with its position. The text is first
 * split into tokens; Parser then descends through one method per precedence level, each calling
 * the next tighter level for its operands. Names are resolved on the way, so the finished tree
 * holds numbers, variable pointers and function entries and no unresolved identifiers. An error at
 * any depth leaves by an exception that parse catches and returns as a value. Limits on text
 * length, nesting and tree height keep the recursion here and in the later passes bounded.
 */
#include "core/expression/Parser.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/Ascii.h"
#include "core/expression/Builtins.h"

namespace arvane::core::expression {

namespace {

// The spelling is a view into the source text or, for symbols, into kSymbols, so the source must
// outlive the tokens. Messages quote the spelling, while lookups use the lower-cased value.
struct Token {
    enum class Kind { Number, Text, Name, Symbol, End };
    Kind kind = Kind::End;
    std::string_view spelling;  // as written (quotes included for texts)
    std::string value;          // a text's content, a name lower-cased
    double number = 0.0;
    std::int32_t position = 0;
};

// A type of its own, so that the handler in parse takes only syntax errors; others, such as
// std::bad_alloc, pass through it.
struct Failure {
    CompileError error;
};

[[noreturn]] void fail(std::string message, std::int32_t position) {
    throw Failure{CompileError{std::move(message), position}};
}

// Plain comparisons do not depend on the locale, and the negative char values that UTF-8 bytes can
// have simply match nothing. The <cctype> functions are undefined for such values.
bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Longest symbols first so that "<=" is not read as "<" then "=".
constexpr std::string_view kSymbols[] = {":=", "+=", "-=", "*=", "/=", "%=", "<=", ">=", "==", "!=", "<>",
                                         "(",  ")",  ",",  "?",  ":",  "+",  "-",  "*",  "/",  "%",  "^",
                                         "<",  ">",  "=",  "&",  "|",  "!",  ";"};

// The list ends with exactly one End token, placed at the length of the text. Parser can therefore
// look at its current token without a bounds check.
std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (true) {
        while (i < text.size() && isSpace(text[i])) ++i;
        Token t;
        // The conversion cannot overflow, because parse refuses longer texts before calling this.
        t.position = static_cast<std::int32_t>(i);
        if (i == text.size()) {
            tokens.push_back(std::move(t));
            return tokens;
        }
        const char c = text[i];
        // A number may start with a point, as in ".5", but a lone "." falls through to the symbols
        // and is refused there.
        if (isDigit(c) || (c == '.' && i + 1 < text.size() && isDigit(text[i + 1]))) {
            std::size_t j = i;
            while (j < text.size() && isDigit(text[j])) ++j;
            if (j < text.size() && text[j] == '.') {
                ++j;
                while (j < text.size() && isDigit(text[j])) ++j;
            }
            if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
                // The exponent is looked at with a second index and taken only if a digit follows.
                // "2e+3" is one number, while "2e" yields the number 2 and then the name "e".
                std::size_t k = j + 1;
                if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
                if (k < text.size() && isDigit(text[k])) {
                    while (k < text.size() && isDigit(text[k])) ++k;
                    j = k;
                }
            }
            t.kind = Token::Kind::Number;
            t.spelling = text.substr(i, j - i);
            const auto r = std::from_chars(text.data() + i, text.data() + j, t.number);
            // from_chars leaves t.number unset in this case. The copy gives strtod the terminating
            // zero that a view lacks; 1e999 becomes infinity.
            if (r.ec == std::errc::result_out_of_range) {
                // Beyond the double range: the nearest value, as strtod gives it.
                t.number = std::strtod(std::string(t.spelling).c_str(), nullptr);
            } else if (r.ec != std::errc() || r.ptr != text.data() + j) {
                fail("Malformed number '" + std::string(t.spelling) + "'.", t.position);
            }
            i = j;
        } else if (isLetter(c)) {
            std::size_t j = i;
            while (j < text.size() && (isLetter(text[j]) || isDigit(text[j]))) ++j;
            t.kind = Token::Kind::Name;
            t.spelling = text.substr(i, j - i);
            t.value = core::lowerAscii(t.spelling);
            i = j;
        } else if (c == '\'') {
            std::size_t j = i + 1;
            std::string content;
            while (j < text.size() && text[j] != '\'') {
                // The backslash is dropped and the next character is kept as it is, so an escaped
                // quote does not end the text and an escaped n is just the letter n.
                if (text[j] == '\\' && j + 1 < text.size()) ++j;
                content += text[j++];
            }
            // Tested before the spelling is cut, because j + 1 would otherwise lie beyond the end
            // of the text.
            if (j == text.size()) fail("A string literal is not closed.", t.position);
            t.kind = Token::Kind::Text;
            t.spelling = text.substr(i, j + 1 - i);
            t.value = std::move(content);
            i = j + 1;
        } else {
            bool matched = false;
            for (const auto symbol : kSymbols) {
                // substr shortens its result at the end of the text, so a two-character symbol can
                // be tried on the last character.
                if (text.substr(i, symbol.size()) == symbol) {
                    t.kind = Token::Kind::Symbol;
                    t.spelling = symbol;
                    i += symbol.size();
                    matched = true;
                    break;
                }
            }
            if (!matched) {
                if (c == '"') fail("Texts are written in single quotes.", t.position);
                // The cast makes bytes from 0x80 up compare as large values where char is signed.
                // Such bytes are not quoted, since a single byte of a UTF-8 sequence would make
                // the message malformed.
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
                    fail("Unexpected character.", t.position);
                }
                fail(std::string("Unexpected character '") + c + "'.", t.position);
            }
        }
        tokens.push_back(std::move(t));
    }
}

// The node starts with a depth of 1, which is right for a leaf. Nodes with children must go
// through sealed to get their real height.
NodePtr makeNode(Node::Kind kind, std::int32_t position) {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->position = position;
    return n;
}

constexpr std::int32_t kMaxTreeHeight = 1000;

// Long operator chains nest without recursion in the parser; the passes after
// it recurse, so the height of the tree is bounded as well.
NodePtr sealed(NodePtr n) {
    // For variables, a + b has height 2 and a + b + c has height 3, so a plain sum of 1000 terms
    // is accepted and one of 1001 is refused.
    for (const auto& kid : n->kids) n->depth = std::max(n->depth, kid->depth + 1);
    if (n->depth > kMaxTreeHeight) fail("The expression is nested too deeply.", n->position);
    return n;
}

bool isText(const Node& n) noexcept { return n.kind == Node::Kind::Text; }

// A recursive-descent parser over a finished token list, used for a single parseAll call. The
// cursor moves only past tokens that were recognised as something other than End, so it cannot run
// off the list.
class Parser {
public:
    Parser(std::vector<Token> tokens, const SymbolTable& symbols) : tokens_(std::move(tokens)), symbols_(symbols) {}

    NodePtr parseAll() {
        NodePtr root = parseConditional();
        // Tokens left over after a complete expression are an error: "1 2" fails at the 2.
        if (!at(Token::Kind::End)) unexpected(peek());
        if (isText(*root)) fail("A text is not a value; compare it with another text.", root->position);
        return root;
    }

private:
    // The returned references stay valid across nested parse calls, because tokens_ is not changed
    // after construction. Several methods keep one while they parse an operand.
    const Token& peek() const { return tokens_[pos_]; }
    const Token& next() { return tokens_[pos_++]; }
    bool at(Token::Kind kind) const { return peek().kind == kind; }
    bool atSymbol(std::string_view s) const { return peek().kind == Token::Kind::Symbol && peek().spelling == s; }
    bool atWord(std::string_view w) const { return peek().kind == Token::Kind::Name && peek().value == w; }

    [[noreturn]] static void unexpected(const Token& t) {
        if (t.kind == Token::Kind::End) fail("Unexpected end of the expression.", t.position);
        if (t.kind == Token::Kind::Symbol) {
            if (t.spelling == ";") fail("Statements are not supported; write a single expression.", t.position);
            // Of the two-character symbols ending in '=', the ones left after the four comparisons
            // are the assignment forms such as ":=" and "+=".
            if (t.spelling.size() == 2 && t.spelling[1] == '=' && t.spelling != "<=" && t.spelling != ">=" &&
                t.spelling != "==" && t.spelling != "!=") {
                fail("Assignment is not supported.", t.position);
            }
        }
        fail("Unexpected '" + std::string(t.spelling) + "'.", t.position);
    }

    void expectSymbol(std::string_view s) {
        if (!atSymbol(s)) {
            if (at(Token::Kind::End)) fail("Missing '" + std::string(s) + "' before the end of the expression.",
                                           peek().position);
            unexpected(peek());
        }
        ++pos_;
    }

    // Counts one level of recursion for as long as it lives. If the constructor throws, its
    // destructor does not run and the count stays raised, but the failure ends the parse anyway.
    // The outermost expression takes the first level, so 199 nested parentheses around a number
    // are accepted and 200 are refused.
    struct DepthGuard {
        explicit DepthGuard(Parser& p, std::int32_t position) : p_(p) {
            if (++p_.depth_ > kMaxNestingDepth) fail("The expression is nested too deeply.", position);
        }
        ~DepthGuard() { --p_.depth_; }
        Parser& p_;
    };

    // Only a bare text literal is refused. A comparison of two texts is a different kind of node
    // and counts as a number.
    static void requireNumber(const Node& n) {
        if (isText(n)) fail("A text can only be compared with another text.", n.position);
    }

    NodePtr binary(Op op, std::int32_t position, NodePtr lhs, NodePtr rhs) {
        requireNumber(*lhs);
        requireNumber(*rhs);
        auto n = makeNode(Node::Kind::Binary, position);
        n->op = op;
        n->kids.push_back(std::move(lhs));
        n->kids.push_back(std::move(rhs));
        return sealed(std::move(n));
    }

    // The loosest level, and also the entry point for parentheses and function arguments. Since
    // the last branch is parsed by this same method, a ? b : c ? d : e reads as a ? b : (c ? d :
    // e).
    NodePtr parseConditional() {
        DepthGuard guard(*this, peek().position);
        NodePtr cond = parseOr();
        if (!atSymbol("?")) return cond;
        const auto position = next().position;
        requireNumber(*cond);
        NodePtr yes = parseConditional();
        expectSymbol(":");
        NodePtr no = parseConditional();
        // Both branches must be numbers, so a condition cannot be used to choose between two
        // texts.
        requireNumber(*yes);
        requireNumber(*no);
        auto n = makeNode(Node::Kind::Conditional, position);
        n->kids.push_back(std::move(cond));
        n->kids.push_back(std::move(yes));
        n->kids.push_back(std::move(no));
        return sealed(std::move(n));
    }

    // Both operators share this level and group to the left: a or b xor c is (a or b) xor c.
    NodePtr parseOr() {
        NodePtr lhs = parseAnd();
        while (true) {
            Op op;
            if (atWord("or") || atSymbol("|")) {
                op = Op::Or;
            } else if (atWord("xor")) {
                op = Op::Xor;
            } else {
                return lhs;
            }
            const auto position = next().position;
            lhs = binary(op, position, std::move(lhs), parseAnd());
        }
    }

    NodePtr parseAnd() {
        NodePtr lhs = parseNot();
        while (atWord("and") || atSymbol("&")) {
            const auto position = next().position;
            lhs = binary(Op::And, position, std::move(lhs), parseNot());
        }
        return lhs;
    }

    // Binds looser than a comparison, so not a < b is not (a < b). The tighter levels do not come
    // back here: 1 + !x is refused, while 1 + (!x) is accepted.
    NodePtr parseNot() {
        if (atWord("not") || atSymbol("!")) {
            const auto position = next().position;
            // A run such as "!!!x" recurses without passing through parseConditional, so it needs
            // its own guard.
            DepthGuard guard(*this, position);
            NodePtr operand = parseNot();
            requireNumber(*operand);
            auto n = makeNode(Node::Kind::Unary, position);
            n->op = Op::Not;
            n->kids.push_back(std::move(operand));
            return sealed(std::move(n));
        }
        return parseComparison();
    }

    // Looks at the current token without consuming it. Both operators are filled in because the
    // operand kinds are known only after the right side is parsed. For like, ilike and in, op is
    // mere filler, as parseComparison refuses them on numbers.
    bool comparisonAhead(Op& op, TextOp& textOp) const {
        const Token& t = peek();
        if (t.kind == Token::Kind::Name) {
            if (t.value == "like") return textOp = TextOp::Like, op = Op::Eq, true;
            if (t.value == "ilike") return textOp = TextOp::ILike, op = Op::Eq, true;
            if (t.value == "in") return textOp = TextOp::In, op = Op::Eq, true;
            return false;
        }
        if (t.kind != Token::Kind::Symbol) return false;
        const auto s = t.spelling;
        if (s == "<") return op = Op::Lt, textOp = TextOp::Lt, true;
        if (s == "<=") return op = Op::Le, textOp = TextOp::Le, true;
        if (s == ">") return op = Op::Gt, textOp = TextOp::Gt, true;
        if (s == ">=") return op = Op::Ge, textOp = TextOp::Ge, true;
        if (s == "==" || s == "=") return op = Op::Eq, textOp = TextOp::Eq, true;
        if (s == "!=" || s == "<>") return op = Op::Ne, textOp = TextOp::Ne, true;
        return false;
    }

    // Chains group to the left, so a < b < c is (a < b) < c. A text comparison yields a number, so
    // 'a' == 'b' == 'c' fails at its second operator.
    NodePtr parseComparison() {
        NodePtr lhs = parseAdditive();
        Op op;
        TextOp textOp;
        while (comparisonAhead(op, textOp)) {
            const Token& t = next();
            // The comparisons spelled as words are the ones that apply to texts alone; the symbols
            // work on either kind.
            const bool textOnly = t.kind == Token::Kind::Name;
            NodePtr rhs = parseAdditive();
            if (isText(*lhs) != isText(*rhs)) {
                fail("A text can only be compared with another text.", t.position);
            }
            if (isText(*lhs)) {
                auto n = makeNode(Node::Kind::TextCompare, t.position);
                n->textOp = textOp;
                n->kids.push_back(std::move(lhs));
                n->kids.push_back(std::move(rhs));
                lhs = sealed(std::move(n));
            } else if (textOnly) {
                fail("'" + std::string(t.spelling) + "' compares texts, not numbers.", t.position);
            } else {
                lhs = binary(op, t.position, std::move(lhs), std::move(rhs));
            }
        }
        return lhs;
    }

    // A loop and not recursion, so long sums use no extra call stack here and group to the left:
    // 10 - 4 - 3 is (10 - 4) - 3, which is 3.
    NodePtr parseAdditive() {
        NodePtr lhs = parseMultiplicative();
        while (atSymbol("+") || atSymbol("-")) {
            const Token& t = next();
            const Op op = t.spelling == "+" ? Op::Add : Op::Sub;
            lhs = binary(op, t.position, std::move(lhs), parseMultiplicative());
        }
        return lhs;
    }

    // The three operators have equal rank and group to the left: 8 / 4 * 2 is 4, not 1.
    NodePtr parseMultiplicative() {
        NodePtr lhs = parseSigned();
        while (atSymbol("*") || atSymbol("/") || atSymbol("%")) {
            const Token& t = next();
            const Op op = t.spelling == "*" ? Op::Mul : (t.spelling == "/" ? Op::Div : Op::Mod);
            lhs = binary(op, t.position, std::move(lhs), parseSigned());
        }
        return lhs;
    }

    // A sign binds looser than "^", so -2^2 is -(2^2).
    NodePtr parseSigned() {
        if (atSymbol("-") || atSymbol("+")) {
            const Token& t = next();
            // Guards runs of signs such as "---x", which recurse in this method alone.
            DepthGuard guard(*this, t.position);
            NodePtr operand = parseSigned();
            requireNumber(*operand);
            // A plus sign adds no node, but its operand has still been checked to be a number.
            if (t.spelling == "+") return operand;
            auto n = makeNode(Node::Kind::Unary, t.position);
            n->op = Op::Neg;
            n->kids.push_back(std::move(operand));
            return sealed(std::move(n));
        }
        return parsePower();
    }

    // Right-associative: 2^3^2 is 2^(3^2); the exponent may carry a sign.
    NodePtr parsePower() {
        NodePtr base = parsePrimary();
        if (!atSymbol("^")) return base;
        const auto position = next().position;
        DepthGuard guard(*this, position);
        // Reading the exponent through parseSigned allows 2^-1 and, because that leads back to
        // parsePower, gives the grouping to the right: 2^3^2 is 2^9, which is 512.
        return binary(Op::Pow, position, std::move(base), parseSigned());
    }

    // Expects the cursor on "(" and leaves it after the matching ")". An empty list is allowed,
    // but in "f(a,)" the comma demands another argument, and the parse fails at the parenthesis.
    std::vector<NodePtr> parseArguments() {
        std::vector<NodePtr> args;
        expectSymbol("(");
        if (atSymbol(")")) {
            ++pos_;
            return args;
        }
        while (true) {
            args.push_back(parseConditional());
            requireNumber(*args.back());
            if (atSymbol(",")) {
                ++pos_;
                continue;
            }
            expectSymbol(")");
            return args;
        }
    }

    NodePtr call(const Token& name, const FunctionEntry& fn) {
        // The arguments are parsed before they are counted, so a mistake inside one is reported
        // ahead of a wrong count.
        auto args = parseArguments();
        const int count = static_cast<int>(args.size());
        // A negative maxArgs means no upper limit. For pow(2) both limits are 2 and the message
        // reads "Function 'pow' takes 2 arguments, not 1."
        if (count < fn.minArgs || (fn.maxArgs >= 0 && count > fn.maxArgs)) {
            std::string expected;
            if (fn.maxArgs < 0) {
                expected = "at least " + std::to_string(fn.minArgs);
            } else if (fn.maxArgs == fn.minArgs) {
                expected = std::to_string(fn.minArgs);
            } else {
                expected = std::to_string(fn.minArgs) + " to " + std::to_string(fn.maxArgs);
            }
            fail("Function '" + std::string(name.spelling) + "' takes " + expected + " argument" +
                     (expected == "1" ? "" : "s") + ", not " + std::to_string(count) + ".",
                 name.position);
        }
        auto n = makeNode(Node::Kind::Call, name.position);
        // The entry is copied into the node, so the tree does not point into the function table.
        n->function = fn;
        n->kids = std::move(args);
        return sealed(std::move(n));
    }

    NodePtr parsePrimary() {
        const Token& t = peek();
        switch (t.kind) {
            case Token::Kind::Number: {
                ++pos_;
                auto n = makeNode(Node::Kind::Number, t.position);
                n->number = t.number;
                return n;
            }
            case Token::Kind::Text: {
                ++pos_;
                auto n = makeNode(Node::Kind::Text, t.position);
                n->text = t.value;
                return n;
            }
            case Token::Kind::Name: return parseName();
            case Token::Kind::Symbol:
                if (t.spelling == "(") {
                    ++pos_;
                    // Parentheses leave no node behind; the shape of the tree carries the
                    // grouping. A text stays a text inside them, so ('a') == 'a' is accepted.
                    NodePtr inner = parseConditional();
                    expectSymbol(")");
                    return inner;
                }
                unexpected(t);
            case Token::Kind::End: unexpected(t);
        }
        unexpected(t);
    }

    // The order of the tests decides which meaning wins: literals, then if, then the operator
    // words, then the built-ins, and the symbol table last. A symbol named "min" in any letter
    // case is therefore never reached.
    NodePtr parseName() {
        const Token& t = next();
        const std::string& name = t.value;
        if (name == "true" || name == "false") {
            auto n = makeNode(Node::Kind::Number, t.position);
            n->number = name == "true" ? 1.0 : 0.0;
            return n;
        }
        // Gives the same node as "?:", with condition, first and second branch in the same order,
        // so only the selected branch is evaluated.
        if (name == "if") {
            auto args = parseArguments();
            if (args.size() != 3) {
                fail("Function 'if' takes 3 arguments, not " + std::to_string(args.size()) + ".", t.position);
            }
            auto n = makeNode(Node::Kind::Conditional, t.position);
            n->kids = std::move(args);
            return sealed(std::move(n));
        }
        // A valid use of these words is consumed by the operator levels, so meeting one here means
        // that it stands where an operand belongs, as in "1 + and".
        if (name == "and" || name == "or" || name == "not" || name == "xor" || name == "like" || name == "ilike" ||
            name == "in") {
            unexpected(t);
        }
        if (const FunctionEntry* builtin = findBuiltin(name)) {
            if (!atSymbol("(")) fail("Function '" + std::string(t.spelling) + "' needs its arguments in parentheses.",
                                     t.position);
            return call(t, *builtin);
        }
        const SymbolTable::Entry* entry = symbols_.find(name);
        if (entry == nullptr) fail("Undefined symbol '" + std::string(t.spelling) + "'.", t.position);
        switch (entry->kind) {
            case SymbolTable::Kind::Function:
                if (!atSymbol("(")) {
                    fail("Function '" + std::string(t.spelling) + "' needs its arguments in parentheses.", t.position);
                }
                return call(t, entry->function);
            case SymbolTable::Kind::Constant: {
                if (atSymbol("(")) fail("'" + std::string(t.spelling) + "' is not a function.", t.position);
                // The constant's value is copied into the tree, so it takes part in folding like a
                // written number.
                auto n = makeNode(Node::Kind::Number, t.position);
                n->number = entry->constant;
                return n;
            }
            case SymbolTable::Kind::Variable: {
                if (atSymbol("(")) fail("'" + std::string(t.spelling) + "' is not a function.", t.position);
                auto n = makeNode(Node::Kind::Variable, t.position);
                // Just the pointer is stored, so the value is read when the program runs and not
                // now.
                n->variable = entry->variable;
                return n;
            }
        }
        fail("Undefined symbol '" + std::string(t.spelling) + "'.", t.position);
    }

    std::vector<Token> tokens_;
    const SymbolTable& symbols_;
    std::size_t pos_ = 0;
    // Shared by the conditional, not, sign and power levels, so that mixed nesting counts against
    // one limit.
    int depth_ = 0;
};

}  // namespace

std::variant<NodePtr, CompileError> parse(std::string_view text, const SymbolTable& symbols) {
    // Comes before any tokenizing, which keeps the cost of an oversized text small. A text of
    // exactly the maximum length is still accepted.
    if (text.size() > kMaxExpressionLength) {
        return CompileError{"The expression is too long (more than " + std::to_string(kMaxExpressionLength) +
                                " characters).",
                            static_cast<std::int32_t>(kMaxExpressionLength)};
    }
    try {
        // The tokens end with this block. The nodes hold their own copies of text literals, so the
        // returned tree does not depend on the source text.
        Parser parser(tokenize(text), symbols);
        return parser.parseAll();
    } catch (const Failure& f) {
        return f.error;
    }
}

}  // namespace arvane::core::expression
