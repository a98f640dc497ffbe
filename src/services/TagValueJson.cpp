/*
 * Converts tag values to JSON and requested JSON values back to tag values. The two are not exact
 * inverses: a double 5.0 goes out as a number and comes back as a 32-bit integer, so the type of
 * the target tag has to be applied afterwards.
 */
#include "services/TagValueJson.h"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace arvane::services {

nlohmann::json tagValueToJson(const core::TagValue& v) {
    // The cases follow the order of the variant's alternatives: bool, int32, int64, float, double,
    // string. Reordering them in TagValue would make std::get throw here.
    switch (v.index()) {
        case 0: return std::get<bool>(v);
        case 1: return std::get<std::int32_t>(v);
        case 2: return std::get<std::int64_t>(v);
        case 3:
        case 4: {
            const double d = v.index() == 3 ? static_cast<double>(std::get<float>(v)) : std::get<double>(v);
            if (!std::isfinite(d)) return nullptr;
            return d;
        }
        default: return std::get<std::string>(v);
    }
}

std::optional<core::TagValue> tagValueFromRequestJson(const nlohmann::json& v) {
    if (v.is_boolean()) return core::TagValue(v.get<bool>());
    if (v.is_string()) return core::TagValue(v.get<std::string>());
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(INT32_MAX)) return core::TagValue(static_cast<std::int32_t>(u));
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) return core::TagValue(static_cast<std::int64_t>(u));
            // Too large for int64, so kept as a double, which is exact only up to 2^53 for every
            // integer.
            return core::TagValue(static_cast<double>(u));
        }
        const auto i = v.get<std::int64_t>();
        if (i >= INT32_MIN && i <= INT32_MAX) return core::TagValue(static_cast<std::int32_t>(i));
        return core::TagValue(i);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d) {
            if (d >= INT32_MIN && d <= INT32_MAX) return core::TagValue(static_cast<std::int32_t>(d));
            // The lower bound, -2^63, is included and the upper, 2^63, is not, because int64
            // cannot hold it and the cast would be undefined. Thus 3e9 becomes an int64, while
            // 1e19 and 2.5 stay doubles.
            if (d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
                return core::TagValue(static_cast<std::int64_t>(d));
        }
        return core::TagValue(d);
    }
    return std::nullopt;
}

}  // namespace arvane::services
