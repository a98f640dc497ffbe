#pragma once
// Values of the transform language, the error record every transform step
// raises, and the conversions between values, text, numbers and JSON.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace arvane::transforms {

// The most text one builtin or one + may build, and the most all of them may
// build together in one evaluation: an expression is short, but a few calls
// can multiply what it builds (replace of every character by a long text),
// and a subscription's chain runs again on every update.
inline constexpr std::size_t kMaxBuiltTextBytes = 1'000'000;
inline constexpr std::size_t kMaxTextBytesPerEvaluation = 4'000'000;

// Thrown by value and caught by its own type; `code` is E_SYNTAX, E_TYPE, ...
struct LangError {
    std::string code;
    std::string message;
};

struct LangValue {
    enum class Type { Null, Bool, Number, String };
    Type type = Type::Null;
    bool flag = false;
    double number = 0;
    std::string text;

    static LangValue null() { return {}; }
    static LangValue boolean(bool b) { return {Type::Bool, b, 0, {}}; }
    static LangValue num(double d) { return {Type::Number, false, d, {}}; }
    static LangValue str(std::string s) { return {Type::String, false, 0, std::move(s)}; }
    bool isNull() const { return type == Type::Null; }
};

// The input of one evaluation: the transform's value and the time zone that
// date builtins use (empty: the machine's zone).
struct LangContext {
    LangValue value;
    std::string timeZone;
    // What this evaluation has built so far, against kMaxTextBytesPerEvaluation.
    mutable std::size_t textBytesBuilt = 0;
};

// Throws E_ARGS "<what> result is too long" when a text of `bytes` bytes
// would be over kMaxBuiltTextBytes; called before the text is built.
void checkBuiltTextSize(std::size_t bytes, std::string_view what);
// Counts a text the evaluation built; throws E_ARGS when the evaluation's
// texts together go over kMaxTextBytesPerEvaluation.
void chargeBuiltText(const LangContext& context, std::size_t bytes);

// Number (a bool counts 1/0, a numeric text its number); throws E_TYPE.
double toNumber(const LangValue& value);
// Null -> "", bools "true"/"false", numbers by numberToText.
std::string valueToText(const LangValue& value);
// The shortest round-trip decimal text, laid out as JavaScript's String(x).
std::string numberToText(double value);
bool isTruthy(const LangValue& value);
bool looseEquals(const LangValue& a, const LangValue& b);
LangValue jsonToLangValue(const nlohmann::json& value);
// Whole numbers below 9e15 in magnitude become JSON integers.
nlohmann::json langValueToJson(const LangValue& value);
// Compact JSON text; invalid UTF-8 is replaced rather than refused.
std::string compactJson(const nlohmann::json& value);

}  // namespace arvane::transforms
