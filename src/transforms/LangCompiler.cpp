/*
 * Turns the text of a transform expression into a node tree or a stored error, and shares the
 * result through a cache. On a cache miss tokenize cuts the text into tokens closed by an End
 * token, and the recursive-descent Parser reads them from left to right, with a method for each
 * precedence level. Problems are thrown as LangError and caught in compileUncached, so callers of
 * compileExpression find them in the result. The cache is process-wide, guarded by one mutex, and
 * hands out shared const results.
 */
#include "transforms/LangCompiler.h"

#include <mutex>
#include <unordered_map>

#include "transforms/Builtins.h"
#include "transforms/TextHelpers.h"
#include "core/base/Ascii.h"

namespace arvane::transforms {

namespace {

// Counted in parseExpression and in parsePrefix, so a pair of parentheses costs two: 99 nested
// pairs around a number parse and the hundredth is refused. The limit bounds the recursion and
// with it the stack.
constexpr int kMaxDepth = 200;
constexpr std::size_t kCacheLimit = 1024;
constexpr std::size_t kCacheTextBudget = 1024 * 1024;
const char* const kNoReferences = "references are not available inside a transform; use value";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isNameStart(char c) { return isLetter(c) || c == '_' || c == '$'; }

std::string at(int column) { return " (column " + std::to_string(column) + ")"; }
LangError syntax(std::string message) { return LangError{"E_SYNTAX", std::move(message)}; }

std::string describeToken(const LangToken& token) {
    if (token.kind == LangToken::Kind::End) return "end of expression";
    if (token.kind == LangToken::Kind::Number) return numberToText(token.number);
    return token.text;
}

// The caller has checked that i is at a digit, or at a point followed by one. On return i is just
// past the literal.
LangToken readNumber(const std::string& text, std::size_t& i) {
    const std::size_t start = i;
    const int column = static_cast<int>(start) + 1;
    LangToken token{LangToken::Kind::Number, {}, 0, column};
    const std::size_t n = text.size();
    if (text[i] == '0' && i + 1 < n && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        std::size_t j = i + 2;
        while (j < n && isHex(text[j])) ++j;
        if (j == i + 2) throw syntax("bad hex number" + at(column));
        parseNumberText(std::string_view(text).substr(start, j - start), token.number);
        i = j;
    } else {
        std::size_t j = i;
        while (j < n && isDigit(text[j])) ++j;
        if (j < n && text[j] == '.') {
            ++j;
            while (j < n && isDigit(text[j])) ++j;
        }
        if (j < n && (text[j] == 'e' || text[j] == 'E')) {
            std::size_t k = j + 1;
            if (k < n && (text[k] == '+' || text[k] == '-')) ++k;
            // The exponent is taken only if a digit follows. In 2e+ the scan stops before the e,
            // and the check at the end then reports a bad number.
            if (k < n && isDigit(text[k])) {
                while (k < n && isDigit(text[k])) ++k;
                j = k;
            }
        }
        std::string digits = text.substr(start, j - start);
        token.number = decimalTextToDouble(digits);
        i = j;
    }
    // A number must not run into a name, so 12abc is an error rather than two tokens.
    if (i < n && (isLetter(text[i]) || isDigit(text[i]) || text[i] == '_')) throw syntax("bad number" + at(column));
    return token;
}

LangToken readString(const std::string& text, std::size_t& i) {
    const char quote = text[i];
    const int column = static_cast<int>(i) + 1;
    LangToken token{LangToken::Kind::String, {}, 0, column};
    ++i;
    while (true) {
        if (i >= text.size()) throw syntax("unterminated string" + at(column));
        const char c = text[i];
        if (c == quote) {
            ++i;
            return token;
        }
        if (c == '\\') {
            if (i + 1 >= text.size()) throw syntax("unterminated string" + at(column));
            const char next = text[i + 1];
            // Only n and t have a special meaning; any other character after a backslash, quotes
            // and the backslash included, stands for itself.
            token.text += next == 'n' ? '\n' : next == 't' ? '\t' : next;
            i += 2;
            continue;
        }
        token.text += c;
        ++i;
    }
}

// Each binary level reads its operands through the next tighter one: or, and, equality,
// comparison, additive, multiplicative, then prefix, power and primary. index_ only moves forward
// and never past the End token, so current() stays valid as long as the token list ends with one.
class Parser {
public:
    explicit Parser(std::vector<LangToken> tokens) : tokens_(std::move(tokens)) {}

    // The condition is read one level down and both branches come back here, so a ? b : c ? d : e
    // groups as a ? b : (c ? d : e). The children keep source order.
    std::unique_ptr<LangNode> parseExpression() {
        DepthGuard guard(*this);
        auto condition = parseOr();
        if (!isOperator("?")) return condition;
        auto node = makeNode(LangNode::Kind::Conditional, current().column);
        ++index_;
        node->children.push_back(std::move(condition));
        node->children.push_back(parseExpression());
        expect(":");
        node->children.push_back(parseExpression());
        return node;
    }

    const LangToken& current() const { return tokens_[index_]; }

    [[noreturn]] void unexpected() const {
        throw syntax("unexpected '" + describeToken(current()) + "'" + at(current().column));
    }

private:
    struct DepthGuard {
        explicit DepthGuard(Parser& p) : parser(p) {
            if (++parser.depth_ > kMaxDepth) throw syntax("expression is nested too deeply");
        }
        ~DepthGuard() { --parser.depth_; }
        Parser& parser;
    };

    static std::unique_ptr<LangNode> makeNode(LangNode::Kind kind, int column) {
        auto node = std::make_unique<LangNode>();
        node->kind = kind;
        node->column = column;
        return node;
    }

    bool isOperator(std::string_view op) const {
        return current().kind == LangToken::Kind::Operator && current().text == op;
    }
    // Word operators match in any case, so AND equals and; word itself must be passed in lower
    // case.
    bool isWord(std::string_view word) const {
        return current().kind == LangToken::Kind::Name && core::lowerAscii(current().text) == word;
    }

    void expect(std::string_view op) {
        if (isOperator(op)) {
            ++index_;
            return;
        }
        throw syntax("expected '" + std::string(op) + "' but found '" + describeToken(current()) + "'" +
                     at(current().column));
    }

    // One left-associative level: `match` names the operator at the current
    // token (empty when none), `next` parses the operands.
    template <class Match, class Next>
    std::unique_ptr<LangNode> parseChain(Match match, Next next) {
        // A run of operators of one level becomes one flat node with one operator fewer than
        // children: 1 - 2 + 3 holds - and + over 1, 2 and 3. Because this is a loop, a long run
        // doesn't add to the depth count.
        auto first = (this->*next)();
        std::string op = match();
        // A single operand is passed up without a wrapper; otherwise a plain number would sit
        // under six nested chains.
        if (op.empty()) return first;
        auto chain = makeNode(LangNode::Kind::Chain, current().column);
        chain->children.push_back(std::move(first));
        while (!op.empty()) {
            ++index_;
            chain->operators.push_back(op);
            chain->children.push_back((this->*next)());
            op = match();
        }
        return chain;
    }

    std::unique_ptr<LangNode> parseOr() {
        return parseChain([this]() -> std::string { return isOperator("||") || isWord("or") ? "||" : ""; },
                          &Parser::parseAnd);
    }
    std::unique_ptr<LangNode> parseAnd() {
        return parseChain([this]() -> std::string { return isOperator("&&") || isWord("and") ? "&&" : ""; },
                          &Parser::parseEquality);
    }
    // Looser than comparison, so a < b == c < d compares the results of the two comparisons.
    std::unique_ptr<LangNode> parseEquality() {
        return parseChain([this]() -> std::string { return operatorIn({"==", "!="}); }, &Parser::parseComparison);
    }
    std::unique_ptr<LangNode> parseComparison() {
        return parseChain([this]() -> std::string { return operatorIn({"<", "<=", ">", ">="}); },
                          &Parser::parseAdditive);
    }
    std::unique_ptr<LangNode> parseAdditive() {
        return parseChain([this]() -> std::string { return operatorIn({"+", "-"}); }, &Parser::parseMultiplicative);
    }
    std::unique_ptr<LangNode> parseMultiplicative() {
        return parseChain([this]() -> std::string { return operatorIn({"*", "/", "%"}); }, &Parser::parsePrefix);
    }

    std::string operatorIn(std::initializer_list<std::string_view> ops) const {
        if (current().kind != LangToken::Kind::Operator) return {};
        for (const auto op : ops)
            if (current().text == op) return std::string(op);
        return {};
    }

    // Binds tighter than the binary operators except **: not a == b is (not a) == b, while -2 ** 2
    // is -(2 ** 2).
    std::unique_ptr<LangNode> parsePrefix() {
        DepthGuard guard(*this);
        std::string op;
        if (isOperator("-")) op = "-";
        else if (isOperator("!") || isWord("not")) op = "!";
        if (op.empty()) return parsePower();
        auto node = makeNode(LangNode::Kind::Prefix, current().column);
        node->op = op;
        ++index_;
        node->children.push_back(parsePrefix());
        return node;
    }

    std::unique_ptr<LangNode> parsePower() {
        auto base = parsePrimary();
        if (!isOperator("**")) return base;
        auto node = makeNode(LangNode::Kind::Power, current().column);
        ++index_;
        node->children.push_back(std::move(base));
        // The exponent goes back through parsePrefix, which allows 2 ** -1 and makes the operator
        // right-associative: 2 ** 3 ** 2 is 2 ** (3 ** 2).
        node->children.push_back(parsePrefix());
        return node;
    }

    std::unique_ptr<LangNode> parsePrimary() {
        const LangToken& token = current();
        switch (token.kind) {
            case LangToken::Kind::Number: {
                auto node = makeNode(LangNode::Kind::Literal, token.column);
                node->literal = LangValue::num(token.number);
                ++index_;
                return node;
            }
            case LangToken::Kind::String: {
                auto node = makeNode(LangNode::Kind::Literal, token.column);
                node->literal = LangValue::str(token.text);
                ++index_;
                return node;
            }
            case LangToken::Kind::Name:
                return parseName();
            case LangToken::Kind::Operator:
                if (token.text == "(") {
                    ++index_;
                    auto inner = parseExpression();
                    expect(")");
                    return inner;
                }
                break;
            case LangToken::Kind::End:
                break;
        }
        unexpected();
    }

    std::unique_ptr<LangNode> parseName() {
        const LangToken token = current();
        const std::string lower = core::lowerAscii(token.text);
        // A name is followed by at least the End token, so looking one ahead stays in range. The
        // call test comes first, so true( looks for a function and not for the constant.
        const bool call = tokens_[index_ + 1].kind == LangToken::Kind::Operator && tokens_[index_ + 1].text == "(";
        if (call) return parseCall(token, lower);
        ++index_;
        auto node = makeNode(LangNode::Kind::Literal, token.column);
        // true, false and null match in any case, but value only in lower case; Value is an
        // unknown name.
        if (lower == "true" || lower == "false") {
            node->literal = LangValue::boolean(lower == "true");
        } else if (lower == "null") {
            node->literal = LangValue::null();
        } else if (token.text == "value") {
            node->kind = LangNode::Kind::Input;
        } else {
            throw syntax("unknown name '" + token.text + "'" + at(token.column) + "; the transform input is value");
        }
        return node;
    }

    std::unique_ptr<LangNode> parseCall(const LangToken& token, const std::string& lower) {
        // Refused before the lookup so that tag gets the reference error and not the one for
        // unknown functions.
        if (lower == "tag") throw LangError{"E_REF", kNoReferences};
        const BuiltinFunction* builtin = findBuiltin(lower);
        if (builtin == nullptr)
            throw LangError{"E_FUNC", "unknown function '" + token.text + "'" + at(token.column)};
        ++index_;
        expect("(");
        auto node = makeNode(LangNode::Kind::Call, token.column);
        node->builtin = builtin;
        if (!isOperator(")")) {
            node->children.push_back(parseExpression());
            while (isOperator(",")) {
                ++index_;
                node->children.push_back(parseExpression());
            }
        }
        expect(")");
        const auto n = static_cast<std::int32_t>(node->children.size());
        // Checked once the whole list has been read, so a syntax error inside an argument is
        // reported first. A maxArgs of -1 means no upper limit.
        if (n < builtin->minArgs || (builtin->maxArgs != -1 && n > builtin->maxArgs)) {
            std::string arity;
            if (builtin->minArgs == builtin->maxArgs) arity = std::to_string(builtin->minArgs);
            else if (builtin->maxArgs == -1) arity = "at least " + std::to_string(builtin->minArgs);
            else arity = std::to_string(builtin->minArgs) + " to " + std::to_string(builtin->maxArgs);
            throw LangError{"E_ARGS", std::string(builtin->name) + " takes " + arity + " argument(s), got " +
                                          std::to_string(n)};
        }
        return node;
    }

    std::vector<LangToken> tokens_;
    std::size_t index_ = 0;
    int depth_ = 0;
};

// A text that fails still yields a Compiled, with error set and root not assigned, so failures are
// cached like successes. Exceptions other than LangError pass through.
std::shared_ptr<const Compiled> compileUncached(const std::string& text) {
    auto compiled = std::make_shared<Compiled>();
    try {
        auto tokens = tokenize(text);
        if (tokens.size() == 1) throw syntax("expression is empty");
        Parser parser(std::move(tokens));
        auto root = parser.parseExpression();
        // Stops texts such as 1 2, where a complete expression is followed by more tokens.
        if (parser.current().kind != LangToken::Kind::End) parser.unexpected();
        compiled->root = std::move(root);
    } catch (const LangError& e) {
        compiled->error = e;
    }
    return compiled;
}

}  // namespace

std::vector<LangToken> tokenize(const std::string& text) {
    std::vector<LangToken> tokens;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        // Columns count bytes from 1, so a multi-byte character in a string moves later columns by
        // more than one.
        const int column = static_cast<int>(i) + 1;
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            ++i;
        } else if (c == '{') {
            throw LangError{"E_REF", kNoReferences};
        } else if (c == '^') {
            throw syntax("use ** or pow()" + at(column));
        } else if (isDigit(c) || (c == '.' && i + 1 < n && isDigit(text[i + 1]))) {
            tokens.push_back(readNumber(text, i));
        } else if (c == '"' || c == '\'') {
            tokens.push_back(readString(text, i));
        } else if (isNameStart(c)) {
            std::size_t j = i + 1;
            while (j < n && (isNameStart(text[j]) || isDigit(text[j]))) ++j;
            tokens.push_back({LangToken::Kind::Name, text.substr(i, j - i), 0, column});
            i = j;
        } else {
            // Tried before the single characters, or <= would split into < and =. A lone =, & or |
            // is in neither list and is refused.
            static constexpr std::string_view kTwo[] = {"**", "==", "!=", "<=", ">=", "&&", "||"};
            std::string op;
            for (const auto two : kTwo)
                if (text.compare(i, 2, two) == 0) op = two;
            if (op.empty() && std::string_view("+-*/%<>!?:,()").find(c) != std::string_view::npos) op = std::string(1, c);
            if (op.empty()) throw syntax("unexpected '" + std::string(1, c) + "'" + at(column));
            tokens.push_back({LangToken::Kind::Operator, op, 0, column});
            i += op.size();
        }
    }
    tokens.push_back({LangToken::Kind::End, {}, 0, static_cast<int>(n) + 1});
    return tokens;
}

std::shared_ptr<const Compiled> compileExpression(const std::string& text) {
    // Refused before the cache is touched, so an oversized text is never kept as a key.
    if (text.size() > kMaxExpressionBytes) {
        auto refused = std::make_shared<Compiled>();
        refused->error = syntax("expression is longer than " + std::to_string(kMaxExpressionBytes) + " bytes");
        return refused;
    }
    static std::mutex mutex;
    static std::unordered_map<std::string, std::shared_ptr<const Compiled>> cache;
    static std::size_t cachedBytes = 0;
    {
        std::lock_guard lock(mutex);
        if (const auto it = cache.find(text); it != cache.end()) return it->second;
    }
    // Compiled without the lock, so a slow text doesn't hold up other threads. Two threads may
    // compile the same text at once; the first insert stays, and the other thread returns its own
    // equivalent result.
    auto compiled = compileUncached(text);
    std::lock_guard lock(mutex);
    // The whole cache is dropped rather than single entries. Results already handed out live on
    // through the callers' shared_ptrs.
    if (cache.size() > kCacheLimit || cachedBytes + text.size() > kCacheTextBudget) {
        cache.clear();
        cachedBytes = 0;
    }
    // Bytes are added only for a real insert, or a text compiled by two threads would be counted
    // twice.
    if (cache.emplace(text, compiled).second) cachedBytes += text.size();
    return compiled;
}

}  // namespace arvane::transforms
