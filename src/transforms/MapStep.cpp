/*
 * Picks an output for an input value by trying the configured entries in order. applyMapStep
 * converts the input once into a context, and conditionHolds tests each condition against it,
 * trying the literal forms first and the expression evaluator last. The chosen text then becomes a
 * JSON number, bool or string through mapOutputValue. Without a match the fallback applies, or
 * else the input passes on unchanged.
 */
#include "transforms/MapStep.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "transforms/LangEvaluator.h"
#include "transforms/LangValue.h"
#include "transforms/TextHelpers.h"
#include "core/base/Ascii.h"

namespace arvane::transforms {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isWordStart(char c) { return isLetter(c) || c == '_' || c == '$'; }

// Decides whether an unquoted condition is plain text or an expression. The operator words are
// excluded in any case, but value only in lower case, so "Value" is compared as text while "value"
// is evaluated.
bool isBareWord(const std::string& text) {
    if (text.empty() || !isWordStart(text[0])) return false;
    for (const char c : text)
        if (!isWordStart(c) && !(c >= '0' && c <= '9')) return false;
    const std::string lower = core::lowerAscii(text);
    return lower != "and" && lower != "or" && lower != "not" && text != "value";
}

// The unquoted text of 'text' or "text", or nothing when it is not one
// quoted literal.
std::optional<std::string> unquote(const std::string& text) {
    if (text.size() < 2) return std::nullopt;
    const char q = text.front();
    if ((q != '\'' && q != '"') || text.back() != q) return std::nullopt;
    std::string out;
    const std::size_t end = text.size() - 1;
    for (std::size_t i = 1; i < end; ++i) {
        const char c = text[i];
        // A backslash right before the closing quote has nothing to escape and is kept as a
        // character. Apart from n and t, an escaped character stands for itself.
        if (c == '\\' && i + 1 < end) {
            const char next = text[++i];
            out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
            continue;
        }
        // A bare quote inside means more than one literal, as in 'a' == 'b', which must go on to
        // the expression evaluator.
        if (c == q) return std::nullopt;
        out += c;
    }
    return out;
}

// Compares the input's text form, ignoring ASCII case, so the number 5 matches '5'. Null matches
// no text, not even ''.
bool textMatches(const LangValue& input, const std::string& text) {
    return !input.isNull() && core::lowerAscii(valueToText(input)) == core::lowerAscii(text);
}

// Whether the condition holds; throws for expression conditions that fail.
bool conditionHolds(const std::string& raw, const LangContext& context) {
    const LangValue& input = context.value;
    const std::string cond = trimWhitespace(raw);
    if (cond.empty()) return false;
    double number = 0;
    // A numeric condition also matches bools as 1 or 0 and numeric texts, but 0 does not match
    // null.
    if (looksNumeric(cond, number)) {
        switch (input.type) {
            case LangValue::Type::Number:
                return input.number == number;
            case LangValue::Type::Bool:
                return (input.flag ? 1.0 : 0.0) == number;
            case LangValue::Type::String: {
                double parsed = 0;
                return parseNumberText(input.text, parsed) && parsed == number;
            }
            case LangValue::Type::Null:
                return false;
        }
    }
    const std::string lower = core::lowerAscii(cond);
    // Must come before the bare word test, which would accept these words as plain text. Number 1
    // matches true here, but the text "1" does not.
    if (lower == "true" || lower == "false") {
        const bool truth = lower == "true";
        switch (input.type) {
            case LangValue::Type::Bool:
                return input.flag == truth;
            case LangValue::Type::Number:
                return input.number == (truth ? 1.0 : 0.0);
            case LangValue::Type::String:
                return core::lowerAscii(input.text) == lower;
            case LangValue::Type::Null:
                return false;
        }
    }
    // Matches only a null input; the text "null" needs a quoted condition.
    if (lower == "null") return input.isNull();
    if (const auto quoted = unquote(cond)) return textMatches(input, *quoted);
    if (isBareWord(cond)) return textMatches(input, cond);
    const LangValue result = evaluateExpression(cond, context);
    // Truthiness is not applied: an expression that gives 1 is an error, not a match.
    if (result.type != LangValue::Type::Bool)
        throw LangError{"E_MAP_COND", "map condition must be true or false: " + cond};
    return result.flag;
}

}  // namespace

nlohmann::json mapOutputValue(const std::string& text) {
    const std::string trimmed = trimWhitespace(text);
    double number = 0;
    if (looksNumeric(trimmed, number)) {
        if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9e15)
            return static_cast<std::int64_t>(number);
        return number;
    }
    const std::string lower = core::lowerAscii(trimmed);
    if (lower == "true" || lower == "false") return lower == "true";
    // Returns the untrimmed text, so " Open " keeps its spaces, and "null" stays a text.
    return text;
}

nlohmann::json applyMapStep(const MapTransformConfig& config, const nlohmann::json& input,
                            const std::string& timeZone) {
    // One context serves all entries, so text built by their expressions counts against a single
    // evaluation limit.
    const LangContext context{jsonToLangValue(input), timeZone};
    for (const auto& [from, to] : config.entries)
        if (conditionHolds(from, context)) return mapOutputValue(to);
    if (config.hasFallback) return mapOutputValue(config.fallback);
    // Returns the original JSON, so an unmatched array stays an array although conditions saw it
    // as text.
    return input;
}

}  // namespace arvane::transforms
