#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/TagValue.h"

namespace arvane::core {

// Equality of two values of the same alternative: numbers by value with NaN
// equal to NaN (so a stored NaN reads back as "the same"), text byte for byte.
// Values of different alternatives are never equal.
bool tagValueEquals(const TagValue& a, const TagValue& b) noexcept;

// The shortest decimal text that reads back to exactly the same number: plain
// notation unless exponent notation ("1e+20", "1e-07") is shorter. NaN and the
// infinities are "nan" and "inf", with "-" when the sign bit is set.
std::string shortestNumberText(double value);
std::string shortestNumberText(float value);

// Lenient readers matching the written forms above: leading white space and a
// sign are skipped, reading stops at the first character that does not fit.
// Subnormal values are read exactly. Empty when nothing converts or the number
// lies outside the type's range.
std::optional<double> parseDoubleText(std::string_view text) noexcept;
std::optional<float> parseFloatText(std::string_view text) noexcept;
std::optional<std::int32_t> parseInt32Text(std::string_view text) noexcept;
std::optional<std::int64_t> parseInt64Text(std::string_view text) noexcept;

}  // namespace arvane::core
