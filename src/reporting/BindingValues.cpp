#include "reporting/BindingValues.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/base/Ascii.h"

namespace arvane::reporting {

std::string formatGeneral(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
}

std::string toDisplayString(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return {};
        case nlohmann::json::value_t::string: return value.get<std::string>();
        case nlohmann::json::value_t::boolean: return value.get<bool>() ? "true" : "false";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: {
            const double x = value.get<double>();
            // 2^63 is the first double outside the signed 64-bit range.
            if (std::isfinite(x) && x >= -9223372036854775808.0 && x < 9223372036854775808.0 && x == std::trunc(x)) {
                if (value.is_number_integer() && !value.is_number_unsigned()) return std::to_string(value.get<std::int64_t>());
                return std::to_string(static_cast<long long>(x));
            }
            return formatGeneral(x);
        }
        default: return value.dump();
    }
}

std::pair<double, bool> toNumber(const nlohmann::json& value) {
    if (value.is_number()) return {value.get<double>(), true};
    if (value.is_boolean()) return {value.get<bool>() ? 1.0 : 0.0, true};
    if (value.is_string()) {
        if (const auto d = parseWholeDouble(value.get_ref<const std::string&>())) return {*d, true};
    }
    return {0.0, false};
}

bool isTruthy(const nlohmann::json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    const std::string text = toDisplayString(value);
    return !(text.empty() || text == "0" || core::equalsIgnoreCase(text, "false"));
}

std::optional<int> parseWholeInt(std::string_view text) {
    const std::string s(text);
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (end == s.c_str() || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return std::nullopt;
    // strtol accepts blanks and a sign without digits is refused by end == start.
    return static_cast<int>(v);
}

std::optional<double> parseWholeDouble(std::string_view text) {
    const std::string s(text);
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || *end != '\0' || errno == ERANGE) return std::nullopt;
    return v;
}

std::string trimSpaces(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto b = text.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    const auto e = text.find_last_not_of(kSpace);
    return std::string(text.substr(b, e - b + 1));
}

}  // namespace arvane::reporting
