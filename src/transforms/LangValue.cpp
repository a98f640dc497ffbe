/*
 * Converts language values to and from text, numbers and JSON, and sets the rules for truth,
 * equality and text limits. The evaluator's operators and the map step both rest on these
 * conversions, so a change here alters both. Conversions to a number can throw, while equality and
 * truth tests return a plain answer for each type. The functions keep no state of their own; the
 * running text count lives in the caller's context.
 */
#include "transforms/LangValue.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "transforms/TextHelpers.h"

namespace arvane::transforms {

double toNumber(const LangValue& value) {
    switch (value.type) {
        case LangValue::Type::Number:
            return value.number;
        case LangValue::Type::Bool:
            return value.flag ? 1 : 0;
        case LangValue::Type::String: {
            double out = 0;
            if (parseNumberText(value.text, out)) return out;
            throw LangError{"E_TYPE", "cannot use \"" + value.text + "\" as a number"};
        }
        case LangValue::Type::Null:
            break;
    }
    throw LangError{"E_TYPE", "null is not a number"};
}

std::string valueToText(const LangValue& value) {
    switch (value.type) {
        case LangValue::Type::Null:
            return {};
        case LangValue::Type::Bool:
            return value.flag ? "true" : "false";
        case LangValue::Type::Number:
            return numberToText(value.number);
        case LangValue::Type::String:
            return value.text;
    }
    return {};
}

// Takes the shortest scientific form apart into its digits and exponent, then places the decimal
// point itself. k is the digit count and n the point's position after the first digit: 1234.5 is
// 1.2345e+03, so digits are 12345, k is 5 and n is 4.
std::string numberToText(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    // Also catches negative zero, which would otherwise get a minus sign at the end.
    if (value == 0) return "0";
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    const std::string_view sci(buffer, static_cast<std::size_t>(written.ptr - buffer));
    const auto ePos = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, ePos))
        if (c != '.') digits += c;
    int exponent = 0;
    // from_chars accepts a leading minus but not a plus, so the plus is skipped.
    std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;
    std::string out;
    if (k <= n && n <= 21) {
        // Whole numbers are padded with zeros: 1200 has digits 12 and n = 4, so two zeros follow.
        out = digits + std::string(static_cast<std::size_t>(n - k), '0');
    } else if (n >= 1 && n <= 21) {
        out = digits.substr(0, static_cast<std::size_t>(n)) + "." + digits.substr(static_cast<std::size_t>(n));
    } else if (n >= -5 && n <= 0) {
        // Small fractions get zeros after the point: 0.00012 has digits 12 and n = -3, giving "0."
        // + "000" + "12".
        out = "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
    } else {
        // Everything else keeps an exponent, without padding: 1e21 has n = 22 and gives "1e+21",
        // and 1.5e-7 has n = -6 and gives "1.5e-7".
        out = digits.substr(0, 1);
        if (k > 1) out += "." + digits.substr(1);
        out += n - 1 >= 0 ? "e+" : "e-";
        out += std::to_string(std::abs(n - 1));
    }
    return value < 0 ? "-" + out : out;
}

bool isTruthy(const LangValue& value) {
    switch (value.type) {
        case LangValue::Type::Null:
            return false;
        case LangValue::Type::Bool:
            return value.flag;
        case LangValue::Type::Number:
            return value.number != 0 && !std::isnan(value.number);
        case LangValue::Type::String:
            // Only the length counts, so the texts "0" and "false" are truthy.
            return !value.text.empty();
    }
    return false;
}

// Null equals only null. A number equals a bool or a numeric text of the same value, so 1 == true
// and 5 == "5" hold. A bool never equals a text, so true == "true" is false. NaN differs from
// itself.
bool looseEquals(const LangValue& a, const LangValue& b) {
    using T = LangValue::Type;
    if (a.type == T::Null || b.type == T::Null) return a.type == b.type;
    if (a.type == b.type) {
        if (a.type == T::Bool) return a.flag == b.flag;
        if (a.type == T::Number) return a.number == b.number;
        return a.text == b.text;
    }
    const auto isNumBool = [](T t) { return t == T::Number || t == T::Bool; };
    if (isNumBool(a.type) && isNumBool(b.type)) return toNumber(a) == toNumber(b);
    if (a.type == T::Number || b.type == T::Number) {
        const LangValue& num = a.type == T::Number ? a : b;
        const LangValue& str = a.type == T::Number ? b : a;
        if (str.type != T::String) return false;
        double parsed = 0;
        return parseNumberText(str.text, parsed) && parsed == num.number;
    }
    return false;
}

// Arrays and objects become their compact JSON text, since the language has no such types. Numbers
// all become doubles, so integers beyond 2^53 can lose their last digits.
LangValue jsonToLangValue(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            return LangValue::boolean(value.get<bool>());
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return LangValue::num(value.get<double>());
        case nlohmann::json::value_t::string:
            return LangValue::str(value.get<std::string>());
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object:
            return LangValue::str(compactJson(value));
        default:
            return LangValue::null();
    }
}

nlohmann::json langValueToJson(const LangValue& value) {
    switch (value.type) {
        case LangValue::Type::Null:
            return nullptr;
        case LangValue::Type::Bool:
            return value.flag;
        case LangValue::Type::String:
            return value.text;
        case LangValue::Type::Number: {
            const double d = value.number;
            // 9e15 lies below 2^53, where doubles still hold each integer exactly, and well inside
            // the int64 range, so the cast is exact. NaN and infinities must be kept from it, as
            // that cast is undefined.
            if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9e15) return static_cast<std::int64_t>(d);
            return d;
        }
    }
    return nullptr;
}

std::string compactJson(const nlohmann::json& value) {
    // An indent of -1 puts everything on one line. The library's default error handler would throw
    // on invalid UTF-8.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void checkBuiltTextSize(std::size_t bytes, std::string_view what) {
    // A text of exactly the limit passes.
    if (bytes > kMaxBuiltTextBytes) throw LangError{"E_ARGS", std::string(what) + " result is too long"};
}

void chargeBuiltText(const LangContext& context, std::size_t bytes) {
    // The counter is mutable, so it grows through the const context. Four texts of 1,000,000 bytes
    // just fit, and one more byte throws.
    context.textBytesBuilt += bytes;
    if (context.textBytesBuilt > kMaxTextBytesPerEvaluation)
        throw LangError{"E_ARGS", "the expression builds too much text (over " +
                                      std::to_string(kMaxTextBytesPerEvaluation) + " bytes in one evaluation)"};
}

}  // namespace arvane::transforms
