#include "core/base/ValueJson.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/base/ValueText.h"

namespace arvane::core {

namespace {

// A float read through its own shortest text lands on the double nearest to
// that text, and JSON prints that double as the same short text.
double floatAsWritten(float value) {
    return parseDoubleText(shortestNumberText(value)).value_or(static_cast<double>(value));
}

// The doubles at and beyond 2^63 do not fit an int64.
constexpr double kInt64Bound = 9223372036854775808.0;

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    // Printable ASCII needs no more than its quotes and backslashes escaped,
    // done in the one pass that checks it; at the first other byte the whole
    // text goes through the library instead, so that every escape and every
    // replaced byte is as it writes them.
    const std::size_t start = out.size();
    out.reserve(start + text.size() + 2);
    out += '"';
    const char* const data = text.data();
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(data[i]);
        if (u >= 0x20 && u < 0x7f && u != '"' && u != '\\') continue;
        if (u < 0x20 || u >= 0x7f) {
            out.resize(start);
            out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return;
        }
        out.append(data + from, i - from);
        out += '\\';
        out += static_cast<char>(u);
        from = i + 1;
    }
    out.append(data + from, text.size() - from);
    out += '"';
}

nlohmann::json tagValueToJson(const TagValue& value) {
    switch (value.index()) {
        case 0: return std::get<bool>(value);
        case 1: return std::get<std::int32_t>(value);
        case 2: return std::get<std::int64_t>(value);
        case 3: {
            const float f = std::get<float>(value);
            if (!std::isfinite(f)) return nullptr;
            return floatAsWritten(f);
        }
        case 4: {
            const double d = std::get<double>(value);
            if (!std::isfinite(d)) return nullptr;
            return d;
        }
        default: return std::get<std::string>(value);
    }
}

std::optional<TagValue> tagValueFromJson(const nlohmann::json& value) {
    if (value.is_boolean()) return TagValue(value.get<bool>());
    if (value.is_string()) return TagValue(value.get<std::string>());
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return TagValue(static_cast<std::int32_t>(u));
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return TagValue(static_cast<std::int64_t>(u));
        return TagValue(static_cast<double>(u));
    }
    if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max())
            return TagValue(static_cast<std::int32_t>(i));
        return TagValue(i);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d) {
            if (d >= std::numeric_limits<std::int32_t>::min() && d <= std::numeric_limits<std::int32_t>::max())
                return TagValue(static_cast<std::int32_t>(d));
            if (d >= -kInt64Bound && d < kInt64Bound) return TagValue(static_cast<std::int64_t>(d));
        }
        return TagValue(d);
    }
    return std::nullopt;
}

}  // namespace arvane::core
