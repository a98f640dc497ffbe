/*
 * Evaluates expressions that produce text. expandStringFunctions recognises the outer function,
 * splits its arguments and evaluates each one it needs as text or as a number; a text argument may
 * itself be a function call, so the functions here call each other recursively. Numbers go through
 * tag substitution and the expression compiler and come back as text with six decimals. An
 * argument that fails makes the whole expression fail. Times are milliseconds since the epoch,
 * read and shown in local time.
 */
#include "expressions/StringFunctions.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <limits>
#include <sstream>

#include "core/base/Ascii.h"
#include "core/expression/Expression.h"
#include "core/tags/TagManager.h"
#include "expressions/TagReferences.h"

namespace arvane::expressions {

namespace {

constexpr std::string_view kFunctions[] = {"toString", "concat",     "substring", "uppercase", "lowercase",
                                           "trim",     "dateFormat", "dateDiff",  "toDate"};

// A fixed set of characters, so the result does not depend on the locale and bytes above 127 are
// not a problem, as they would be for std::isspace with a signed char.
bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::int64_t truncToInt64(double v) noexcept {
    // Casting NaN or an out-of-range double to an integer is undefined, so those give the minimum
    // instead. The upper bound is exclusive because 2^63 is a double but does not fit.
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// The divisors turn a difference in milliseconds into the unit.
double unitDivisor(const std::string& unit) {
    if (unit == "minutes") return 60000.0;
    if (unit == "hours") return 3600000.0;
    if (unit == "days") return 86400000.0;
    return 1000.0;  // "seconds" and anything else
}

void replaceAllIn(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    // Moving on by the length of the replacement keeps inserted text from being searched again.
    for (std::size_t i = 0; (i = text.find(from, i)) != std::string::npos; i += to.size()) text.replace(i, from.size(), to);
}

// Letter case matters in the format: MM is the month and mm the minute, so "yyyy-MM-dd HH:mm"
// becomes "%Y-%m-%d %H:%M". Fractions of a second are dropped.
std::optional<std::string> dateFormat(double t, const std::string& format) {
    const std::time_t seconds = static_cast<std::time_t>(truncToInt64(std::trunc(t)) / 1000);
    std::tm parts{};
    if (localtime_r(&seconds, &parts) == nullptr) return std::nullopt;
    std::string pattern = format;
    replaceAllIn(pattern, "yyyy", "%Y");
    replaceAllIn(pattern, "MM", "%m");
    replaceAllIn(pattern, "dd", "%d");
    replaceAllIn(pattern, "HH", "%H");
    replaceAllIn(pattern, "mm", "%M");
    replaceAllIn(pattern, "ss", "%S");
    // A result that does not fit in 63 characters is given as the empty text.
    char buffer[64] = {};
    if (std::strftime(buffer, sizeof buffer, pattern.c_str(), &parts) == 0) buffer[0] = '\0';
    return std::string(buffer);
}

// A text of up to 10 characters, such as "2024-03-01", is read as a date and stands for local
// midnight; a longer one must carry a time as well. Text that does not parse gives 0.
double toDate(const std::string& text) {
    std::tm parts{};
    std::istringstream in(text);
    in >> std::get_time(&parts, text.size() < 11 ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S");
    if (in.fail()) return 0.0;
    parts.tm_isdst = -1;  // the C library decides whether daylight saving time is in force
    const std::time_t t = std::mktime(&parts);
    return static_cast<double>(t) * 1000.0;
}

}  // namespace

double numericValue(const core::TagValue& v) {
    // The case numbers are the positions of the types in the TagValue variant. Reordering those
    // would make std::get throw, so the two must change together.
    switch (v.index()) {
        case 0: return std::get<bool>(v) ? 1.0 : 0.0;
        case 1: return std::get<std::int32_t>(v);
        case 2: return static_cast<double>(std::get<std::int64_t>(v));
        case 3: return std::get<float>(v);
        case 4: return std::get<double>(v);
        default: return 0.0;
    }
}

std::string numberText(double value) {
    // The largest double has 309 digits before the point; with a sign, the point, six decimals and
    // the terminator that is 318 bytes, so 400 is enough.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%f", value);
    return buffer;
}

bool isStringFunctionExpression(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    const auto rest = text.substr(i);
    for (const auto name : kFunctions) {
        if (rest.size() > name.size() && rest.substr(0, name.size()) == name && rest[name.size()] == '(') return true;
    }
    return false;
}

// Arguments keep their surrounding spaces. concat({a},trim({b})) gives "{a}" and "trim({b})". An
// empty argument in the middle is kept, but one after the last comma is dropped.
std::vector<std::string> splitFunctionArguments(std::string_view text, std::string_view name) {
    std::vector<std::string> args;
    if (text.size() < name.size() + 2 || text.substr(0, name.size()) != name || text[name.size()] != '(' ||
        text.back() != ')') {
        return args;
    }
    const auto inner = text.substr(name.size() + 1, text.size() - name.size() - 2);
    int depth = 0;
    std::string current;
    for (const char c : inner) {
        if (c == '(' || c == '{') ++depth;
        if (c == ')' || c == '}') --depth;
        if (c == ',' && depth == 0) {
            args.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before it is reused.
            current.clear();
            continue;
        }
        current += c;
    }
    if (!current.empty()) args.push_back(std::move(current));
    return args;
}

std::optional<std::string> substituteTagValues(const core::TagManager& tags, std::string text,
                                               const std::vector<std::string>& inputs) {
    TrackedText working(text);
    for (const auto& path : inputs) {
        const auto reading = tags.readTag(path);
        // One unreadable tag fails the whole substitution, so no expression is computed from a
        // part of its inputs.
        if (!reading) return std::nullopt;
        working.replaceReferences(path, numberText(numericValue(reading->value)));
    }
    return working.text;
}

std::optional<double> evaluateNumericArgument(const core::TagManager& tags, std::string_view argument) {
    const auto substituted = substituteTagValues(tags, std::string(argument), extractTagReferences(argument));
    if (!substituted) return std::nullopt;
    core::expression::SymbolTable constants;
    constants.addStandardConstants();
    const auto compiled = core::expression::compile(*substituted, constants);
    if (!compiled.ok()) return std::nullopt;
    return compiled.program->evaluate();
}

// Tries the forms in order: quoted literal, single tag reference, nested function, arithmetic. A
// text tag gives its text unchanged, while an integer tag holding 5 gives "5.000000".
std::optional<std::string> evaluateStringArgument(const core::TagManager& tags, std::string_view argument) {
    const auto arg = trimmed(argument);
    // The length test keeps a lone quote from serving as both the opening and the closing one.
    if (arg.size() >= 2 && (arg.front() == '"' || arg.front() == '\'') && arg.back() == arg.front()) {
        return std::string(arg.substr(1, arg.size() - 2));
    }
    if (arg.size() >= 3 && arg.front() == '{' && arg.back() == '}') {
        const auto reading = tags.readTag(std::string(arg.substr(1, arg.size() - 2)));
        if (!reading) return std::nullopt;
        if (const auto* s = std::get_if<std::string>(&reading->value)) return *s;
        return numberText(numericValue(reading->value));
    }
    if (isStringFunctionExpression(arg)) return expandStringFunctions(tags, arg);
    const auto number = evaluateNumericArgument(tags, arg);
    if (!number) return std::nullopt;
    return numberText(*number);
}

std::optional<std::string> expandStringFunctions(const core::TagManager& tags, std::string_view text) {
    // Calls nest through evaluateStringArgument; a bound keeps a crafted text
    // from exhausting the stack of the thread that evaluates it.
    constexpr int kMaxNesting = 32;
    static thread_local int nesting = 0;
    if (nesting >= kMaxNesting) return std::nullopt;
    ++nesting;
    // The destructor takes the level back on every return below and also when a malformed tag path
    // throws. The counter is per thread, so parallel evaluations do not use up each other's depth.
    struct Leave {
        ~Leave() { --nesting; }
    } leave;
    const auto expr = trimmed(text);
    std::string_view name;
    for (const auto candidate : kFunctions) {
        if (expr.size() > candidate.size() && expr.substr(0, candidate.size()) == candidate &&
            expr[candidate.size()] == '(') {
            name = candidate;
            break;
        }
    }
    if (name.empty()) return std::nullopt;
    const auto args = splitFunctionArguments(expr, name);
    // Neither lambda checks the index, so each branch tests args.size() before it calls them.
    auto text1 = [&](std::size_t i) { return evaluateStringArgument(tags, args[i]); };
    auto number = [&](std::size_t i) { return evaluateNumericArgument(tags, args[i]); };

    if (name == "toString") {
        if (args.empty()) return std::nullopt;
        const auto v = number(0);
        if (!v) return std::nullopt;
        return numberText(*v);
    }
    if (name == "concat") {
        std::string out;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const auto part = text1(i);
            if (!part) return std::nullopt;
            out += *part;
        }
        return out;
    }
    if (name == "substring") {
        if (args.size() < 2) return std::nullopt;
        const auto s = text1(0);
        const auto start = number(1);
        if (!s || !start) return std::nullopt;
        // A negative start turns into a huge unsigned number and is clamped to the length, so
        // substring("pump", -1) gives the empty text. Without the clamp substr would throw for a
        // start past the end.
        const auto from = std::min<std::uint64_t>(static_cast<std::uint64_t>(truncToInt64(*start)), s->size());
        if (args.size() >= 3) {
            const auto length = number(2);
            if (!length) return std::nullopt;
            // substring("pump", 1, 2) gives "um"; a negative length becomes huge and so means the
            // rest of the text.
            return s->substr(from, static_cast<std::uint64_t>(truncToInt64(*length)));
        }
        return s->substr(from);
    }
    if (name == "uppercase" || name == "lowercase" || name == "trim") {
        if (args.empty()) return std::nullopt;
        auto s = text1(0);
        if (!s) return std::nullopt;
        if (name == "trim") return std::string(trimmed(*s));
        return name == "uppercase" ? core::upperAscii(*s) : core::lowerAscii(*s);
    }
    if (name == "dateFormat") {
        if (args.size() < 2) return std::nullopt;
        const auto t = number(0);
        const auto format = text1(1);
        if (!t || !format) return std::nullopt;
        return dateFormat(*t, *format);
    }
    if (name == "dateDiff") {
        if (args.size() < 3) return std::nullopt;
        const auto a = number(0);
        const auto b = number(1);
        const auto unit = text1(2);
        if (!a || !b || !unit) return std::nullopt;
        // The sign is dropped, so the order of the two times does not matter: 0 and 90000 in
        // "minutes" give "1.500000".
        return numberText(std::fabs(*a - *b) / unitDivisor(*unit));
    }
    // toDate
    if (args.empty()) return std::nullopt;
    // Reached by elimination: a name added to kFunctions without a branch of its own above would
    // be handled as toDate.
    const auto s = text1(0);
    if (!s) return std::nullopt;
    return numberText(toDate(*s));
}

}  // namespace arvane::expressions
