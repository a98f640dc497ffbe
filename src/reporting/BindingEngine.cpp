/*
 * Turns a binding text into the string, number or color that a shape shows. Text starting with =
 * goes to a recursive-descent parser that computes values while it reads, with no tree in between;
 * other text is a template whose {path} parts are replaced. Both end in the same lookups in the
 * context and the report. A data source may itself be an expression, so evaluate can be entered
 * again with a larger depth. A BindingEvaluationError ends in the nearest evaluate, which returns
 * an empty string.
 */
#include "reporting/BindingEngine.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include <spdlog/spdlog.h>

#include "reporting/Aggregates.h"
#include "reporting/BindingValues.h"
#include "reporting/ReportColors.h"
#include "reporting/ReportContext.h"
#include "reporting/ReportDefinition.h"

namespace arvane::reporting {

using nlohmann::json;

// Reading position of one expression, shared by reference among the parse methods. peek gives a
// null character at the end, which matches no operator, so the operator loops stop there without a
// test of their own.
struct BindingEngine::Cursor {
    std::string_view text;
    std::size_t pos = 0;
    int nesting = 0;

    bool atEnd() const { return pos >= text.size(); }
    char peek() const { return atEnd() ? '\0' : text[pos]; }
    void skipSpaces() {
        while (!atEnd() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r' ||
                            text[pos] == '\v' || text[pos] == '\f'))
            ++pos;
    }
    static bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
    static bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }
    std::string readIdentifier() {
        const std::size_t start = pos;
        while (!atEnd() && isIdentChar(text[pos])) ++pos;
        return std::string(text.substr(start, pos - start));
    }
    // Expects pos on the opening quote. After a backslash, n and t become newline and tab, and any
    // other character stands for itself, so an escaped quote does not end the text. Without a
    // closing quote the text read so far is the value.
    std::string readStringLiteral() {
        ++pos;  // opening quote
        std::string out;
        while (!atEnd()) {
            const char c = text[pos++];
            if (c == '"') return out;
            if (c == '\\') {
                if (atEnd()) {
                    out.push_back('\\');
                    break;
                }
                const char e = text[pos++];
                out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
            } else {
                out.push_back(c);
            }
        }
        return out;
    }
};

namespace {

// Guards the parser's recursion; the engine refuses deeper expressions.
class NestingGuard {
public:
    // No destructor runs after a throw from the constructor, so the count is taken back by hand
    // first. Each additive expression, unary minus and call uses one level, so ((1)) takes three.
    explicit NestingGuard(int& nesting) : nesting_(nesting) {
        if (++nesting_ > BindingEngine::kMaxExpressionNesting) {
            --nesting_;
            throw BindingEvaluationError("expression nested too deeply");
        }
    }
    ~NestingGuard() { --nesting_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    int& nesting_;
};

// Uses the local time zone of the process. A pattern must give at most 63 characters, because
// strftime leaves the buffer undefined when the result does not fit; the longer one used here
// gives 19.
std::string localNow(const char* pattern) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, pattern, &tm);
    return buf;
}

std::string fixed(double v, int decimals) {
    // Bounded so that a binding cannot ask for megabytes of zeros.
    decimals = std::clamp(decimals, 0, 30);
    // The largest double has 309 digits before the point. With a sign, the point, 30 decimals and
    // the terminating null that makes 342 characters, so any finite value fits.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace

// One refused part of an expression blanks its whole result. A refusal inside an expression data
// source is caught by that source's own inner call, so the outer text goes on with an empty value.
std::string BindingEngine::evaluate(std::string_view text, int depth) {
    if (text.empty()) return {};
    try {
        if (text[0] == '=') return evaluateExpression(text.substr(1), depth);
        return interpolateTemplate(text, depth);
    } catch (const BindingEvaluationError& e) {
        spdlog::warn("[BindingEngine] Evaluation error: {}", e.what());
        return {};
    }
}

// A failed evaluation and an empty result look alike here; both give the fallback, as does text
// that does not parse as a number.
double BindingEngine::evaluateNumber(std::string_view text, double fallback) {
    const std::string s = evaluate(text, 0);
    if (s.empty()) return fallback;
    return parseWholeDouble(s).value_or(fallback);
}

Rgba BindingEngine::evaluateColor(std::string_view text, const Rgba& fallback) {
    return parseColor(evaluate(text, 0), fallback);
}

std::string BindingEngine::interpolateTemplate(std::string_view text, int depth) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // A brace that is the last character, or has no closing partner, is copied as plain text.
        if (c != '{' || i + 1 == text.size()) {
            out.push_back(c);
            ++i;
            continue;
        }
        const auto close = text.find('}', i + 1);
        if (close == std::string_view::npos) {
            out.push_back(c);
            ++i;
            continue;
        }
        const std::string path = trimSpaces(text.substr(i + 1, close - i - 1));
        bool found = false;
        const json value = resolvePath(path, depth, found);
        // An unresolved path is put back in its braces, so a mistyped name stays visible in the
        // report.
        if (found) out += toDisplayString(value);
        else out += "{" + path + "}";
        i = close + 1;
    }
    return out;
}

// found decides whether a placeholder is replaced, and it does not follow the value in every
// branch. An unknown parameter or data source counts as found and gives null, while a missing tag,
// row field or page word leaves the placeholder in place.
json BindingEngine::resolvePath(std::string_view path, int depth, bool& found) {
    found = false;
    auto startsWith = [&](std::string_view p) { return path.substr(0, p.size()) == p; };
    if (startsWith("param.") && path.size() > 5) {
        found = true;
        return resolveParameter(path.substr(6));
    }
    if (startsWith("tag.")) {
        const auto tag = path.substr(4);
        if (context_->hasTagValue(tag)) {
            found = true;
            return context_->tagValue(tag);
        }
        return nullptr;
    }
    if (startsWith("row.")) {
        if (context_->currentRow() == nullptr) return nullptr;
        const auto field = path.substr(4);
        json v = resolveRowField(field);
        found = !v.is_null();
        return v;
    }
    if (startsWith("page.")) {
        const auto word = path.substr(5);
        if (word == "current" || word == "total") {
            found = true;
            return resolvePageValue(word);
        }
        return nullptr;
    }
    if (startsWith("ds.")) {
        const auto rest = path.substr(3);
        // Only the first dot splits, so ds.orders.a.b asks source orders for field a.b.
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos || dot == 0) return nullptr;
        found = true;
        return resolveDataSourceValue(rest.substr(0, dot), rest.substr(dot + 1), depth);
    }
    return nullptr;
}

std::string BindingEngine::evaluateExpression(std::string_view text, int depth) {
    Cursor c{text};
    return toDisplayString(parseAdditive(c, depth));
}

// Works from left to right, so 10 - 3 - 2 is 5. If either side is not a number, + joins the
// display texts and - gives null.
json BindingEngine::parseAdditive(Cursor& c, int depth) {
    NestingGuard guard(c.nesting);
    json left = parseMultiplicative(c, depth);
    for (;;) {
        c.skipSpaces();
        const char op = c.peek();
        if (op != '+' && op != '-') return left;
        ++c.pos;
        json right = parseMultiplicative(c, depth);
        const auto [a, aok] = toNumber(left);
        const auto [b, bok] = toNumber(right);
        if (aok && bok) left = op == '+' ? a + b : a - b;
        else if (op == '+') left = toDisplayString(left) + toDisplayString(right);
        else left = nullptr;
    }
}

json BindingEngine::parseMultiplicative(Cursor& c, int depth) {
    json left = parseUnary(c, depth);
    for (;;) {
        c.skipSpaces();
        const char op = c.peek();
        if (op != '*' && op != '/') return left;
        ++c.pos;
        json right = parseUnary(c, depth);
        const auto [a, aok] = toNumber(left);
        const auto [b, bok] = toNumber(right);
        // Null marks a result that cannot be computed: an operand that is not a number, or a
        // divisor closer to zero than 1e-12.
        if (!aok || !bok) left = nullptr;
        else if (op == '*') left = a * b;
        else if (std::fabs(b) < 1e-12) left = nullptr;
        else left = a / b;
    }
}

// The sign applies to the primary alone, so -2*3 is read as (-2)*3.
json BindingEngine::parseUnary(Cursor& c, int depth) {
    c.skipSpaces();
    if (c.peek() == '-') {
        NestingGuard guard(c.nesting);
        ++c.pos;
        const json v = parsePrimary(c, depth);
        const auto [n, ok] = toNumber(v);
        return ok ? json(-n) : json(nullptr);
    }
    return parsePrimary(c, depth);
}

// Takes at least one character unless already at the end. callFunction relies on this: its
// argument loop would never end if a stray character were left unread.
json BindingEngine::parsePrimary(Cursor& c, int depth) {
    c.skipSpaces();
    if (c.atEnd()) return nullptr;
    const char ch = c.peek();
    if (ch == '"') return c.readStringLiteral();
    if (ch == '(') {
        ++c.pos;
        json v = parseAdditive(c, depth);
        c.skipSpaces();
        if (c.peek() == ')') ++c.pos;
        return v;
    }
    if ((ch >= '0' && ch <= '9') || ch == '.') {
        const std::size_t start = c.pos;
        while (!c.atEnd() && ((c.peek() >= '0' && c.peek() <= '9') || c.peek() == '.')) ++c.pos;
        const std::string run(c.text.substr(start, c.pos - start));
        // A run of digits and points that does not parse as one number is kept as text.
        if (const auto d = parseWholeDouble(run)) return *d;
        return run;
    }
    if (Cursor::isIdentStart(ch)) {
        const std::string id = c.readIdentifier();
        c.skipSpaces();
        if (c.peek() == '(') {
            ++c.pos;
            return callFunction(id, c, depth);
        }
        // ds.orders yields just the text orders, and a bare name yields itself, so sum(ds.orders,
        // total) and sum(orders, total) pass the same two names.
        if (id == "ds" && c.peek() == '.') {
            ++c.pos;
            return c.readIdentifier();
        }
        if (id == "true") return true;
        if (id == "false") return false;
        return id;
    }
    ++c.pos;
    return nullptr;
}

// Starts just after the opening parenthesis. Arguments are evaluated before the name is looked at,
// so the if function computes both branches, and a refusal in the unused one still blanks the
// result. Commas are optional, and a missing closing parenthesis at the end is accepted.
json BindingEngine::callFunction(const std::string& name, Cursor& c, int depth) {
    NestingGuard guard(c.nesting);
    std::vector<json> args;
    for (;;) {
        c.skipSpaces();
        if (c.atEnd()) break;
        if (c.peek() == ')') {
            ++c.pos;
            break;
        }
        args.push_back(parseAdditive(c, depth));
        c.skipSpaces();
        if (c.peek() == ',') ++c.pos;
    }
    if (name == "concat") {
        std::string out;
        for (const auto& a : args) out += toDisplayString(a);
        return out;
    }
    if (name == "now") return localNow("%Y-%m-%dT%H:%M:%S");
    if (name == "today") return localNow("%Y-%m-%d");
    if (name == "format") {
        if (args.empty()) return nullptr;
        if (args.size() == 1) return args[0];
        const std::string text = toDisplayString(args[0]);
        const std::string fmt = toDisplayString(args[1]);
        if (const auto number = parseWholeDouble(text)) {
            // Two spellings fix the decimals: f:3 gives 3, and %.2f gives 2, what is left without
            // the first two characters and the last. Where no count can be read, two decimals are
            // used.
            const bool fixedForm = fmt.rfind("f:", 0) == 0 || fmt.rfind("%.", 0) == 0;
            if (fixedForm) {
                const double v = args[0].is_number() ? args[0].get<double>() : *number;
                std::optional<int> decimals;
                if (fmt.rfind("f:", 0) == 0) decimals = parseWholeInt(fmt.substr(2));
                else if (fmt.size() > 2) decimals = parseWholeInt(fmt.substr(2, fmt.size() - 3));
                int d = decimals.value_or(2);
                if (d < 0) d = 0;
                return fixed(v, d);
            }
            char buf[64];
            // Other formats are ignored for numbers, so numeric text does not reach
            // formatDateValue from here. dateFormat has no such test and passes it on.
            std::snprintf(buf, sizeof buf, "%.15g", *number);
            return std::string(buf);
        }
        const std::string zone = args.size() > 2 ? toDisplayString(args[2]) : std::string();
        if (auto formatted = formatDateValue(args[0], text, fmt, zone)) return *formatted;
        return text;
    }
    if (name == "dateFormat") {
        if (args.size() < 2) return nullptr;
        if (args[0].is_null()) return "";
        const std::string text = toDisplayString(args[0]);
        if (text.empty()) return "";
        const std::string zone = args.size() > 2 ? toDisplayString(args[2]) : std::string();
        if (auto formatted = formatDateValue(args[0], text, toDisplayString(args[1]), zone)) return *formatted;
        return text;
    }
    if (name == "if") {
        if (args.size() < 3) return nullptr;
        return isTruthy(args[0]) ? args[1] : args[2];
    }
    if (name == "param") return args.empty() ? json(nullptr) : resolveParameter(toDisplayString(args[0]));
    if (name == "row") return args.empty() ? json(nullptr) : resolveRowField(toDisplayString(args[0]));
    if (name == "ds") {
        if (args.size() < 2) return nullptr;
        return resolveDataSourceValue(toDisplayString(args[0]), toDisplayString(args[1]), depth);
    }
    // A refusal here is thrown, not returned as null, so a failed aggregate empties the whole
    // expression.
    if (name == "count" || name == "sum" || name == "avg" || name == "min" || name == "max")
        return evaluateAggregate(*report_, *context_, name, args);
    spdlog::warn("[BindingEngine] Unknown function: {}", name);
    return nullptr;
}

// The report's default applies only when the context has no parameter of that name.
json BindingEngine::resolveParameter(std::string_view name) const {
    if (context_->hasParameter(name)) return context_->findValue(name);
    for (const auto& p : report_->parameters)
        if (p.name == name) return p.defaultValue;
    return nullptr;
}

json BindingEngine::resolveRowField(std::string_view name) const {
    const json* row = context_->currentRow();
    if (row == nullptr) return nullptr;
    // Tested before the columns, so a column called index cannot be reached.
    if (name == "index") return context_->currentRowIndex();
    if (row->is_object()) {
        const auto it = row->find(name);
        if (it != row->end()) return *it;
    }
    return nullptr;
}

json BindingEngine::resolvePageValue(std::string_view word) const {
    if (word == "current") return context_->pageNumber();
    if (word == "total") return context_->pageCount();
    return nullptr;
}

// The name may carry a row index: orders[2] becomes orders with index 2. A negative or non-numeric
// index leaves row 0, and the brackets are removed all the same. Only tabular sources use the
// index.
json BindingEngine::resolveDataSourceValue(std::string_view nameText, std::string_view field, int depth) {
    std::string name(nameText);
    std::size_t index = 0;
    const auto open = name.find('[');
    if (open != std::string::npos && open + 1 < name.size()) {
        const auto close = name.find(']', open + 1);
        if (close != std::string::npos) {
            if (const auto i = parseWholeInt(name.substr(open + 1, close - open - 1)); i && *i >= 0)
                index = static_cast<std::size_t>(*i);
            name.erase(open, close - open + 1);
        }
    }
    const ReportDataSource* ds = findDataSource(*report_, name);
    if (ds == nullptr) return nullptr;
    if (ds->type == "tag") {
        if (ds->definition.empty()) return nullptr;
        if (context_->hasTagValue(ds->definition)) return context_->tagValue(ds->definition);
        return "[" + ds->definition + "]";
    }
    if (ds->type == "expression") {
        // Ends chains of expression sources that refer to each other in a circle. The nesting
        // count cannot do this, because each inner expression starts a new cursor at zero.
        if (depth > kMaxDataSourceDepth - 1) {
            spdlog::warn("[BindingEngine] Expression data source recursion cap hit at {}", name);
            return nullptr;
        }
        if (ds->definition.empty()) return nullptr;
        return evaluate(ds->definition, depth + 1);
    }
    if (isTabularType(ds->type)) {
        const ReportRows& rows = context_->dataset(name);
        if (index < rows.size() && rows[index].is_object()) {
            const auto it = rows[index].find(field);
            if (it != rows[index].end()) return *it;
        }
        return nullptr;
    }
    // For any other type the definition itself is the value, whatever field was asked for.
    return ds->definition;
}

}  // namespace arvane::reporting
