/*
 * Compares tag values and converts numbers to and from text with to_chars and from_chars, which do
 * not depend on the locale. The public functions are thin wrappers over one writer template and
 * two reader templates. The readers accept leading white space and a sign, and ignore whatever
 * follows the number.
 */
#include "core/base/ValueText.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace arvane::core {

bool tagValueEquals(const TagValue& a, const TagValue& b) noexcept {
    if (a.index() != b.index()) return false;
    return std::visit(
        [&](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            // The index check above guarantees that b holds the same alternative, so get does not
            // throw inside this noexcept function.
            const auto& y = std::get<T>(b);
            if constexpr (std::is_floating_point_v<T>) {
                if (std::isnan(x) && std::isnan(y)) return true;
            }
            return x == y;
        },
        a);
}

namespace {

template <class F>
std::string shortestText(F value) {
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return std::signbit(value) ? "-inf" : "inf";
    // The plain to_chars overload already yields the shortest round-trip text
    // and prefers plain notation when both notations are equally long.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    // to_chars writes no terminating zero; res.ptr marks the end of the text.
    return std::string(buf, res.ptr);
}

std::string_view skipLeadingSpace(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    return text.substr(i);
}

template <class F>
std::optional<F> parseFloating(std::string_view text) noexcept {
    text = skipLeadingSpace(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        // The sign is taken off by hand because from_chars refuses a plus. Without the check
        // below, "--5" would read as 5.
        text.remove_prefix(1);
        // from_chars takes no sign of its own here, so a second one is refused.
        if (!text.empty() && (text[0] == '+' || text[0] == '-')) return std::nullopt;
    }
    F value{};
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    // Out-of-range input such as "1e999" sets ec and gives no value.
    if (res.ec != std::errc{} || res.ptr == text.data()) return std::nullopt;
    return negative ? -value : value;
}

template <class I>
std::optional<I> parseInteger(std::string_view text) noexcept {
    text = skipLeadingSpace(text);
    // Only a plus is removed. The minus stays for from_chars, so "-2147483648" fits an int32,
    // which negating 2147483648 afterwards would not allow.
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text[0] == '-') return std::nullopt;
    }
    I value{};
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // "12abc" yields 12, while "abc" or a number too large for the type yields nothing.
    if (res.ec != std::errc{} || res.ptr == text.data()) return std::nullopt;
    return value;
}

}  // namespace

std::string shortestNumberText(double value) { return shortestText(value); }
std::string shortestNumberText(float value) { return shortestText(value); }

std::optional<double> parseDoubleText(std::string_view text) noexcept { return parseFloating<double>(text); }
std::optional<float> parseFloatText(std::string_view text) noexcept { return parseFloating<float>(text); }
std::optional<std::int32_t> parseInt32Text(std::string_view text) noexcept {
    return parseInteger<std::int32_t>(text);
}
std::optional<std::int64_t> parseInt64Text(std::string_view text) noexcept {
    return parseInteger<std::int64_t>(text);
}

}  // namespace arvane::core
