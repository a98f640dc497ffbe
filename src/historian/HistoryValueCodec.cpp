#include "historian/HistoryValueCodec.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/base/ValueText.h"

namespace arvane::historian {

std::optional<std::string> encodeHistoryValue(const TagValue& value) {
    std::string out;
    if (!encodeHistoryValueInto(value, out)) return std::nullopt;
    return out;
}

bool encodeHistoryValueInto(const TagValue& value, std::string& out) {
    out.clear();
    const auto number = [&out](const char* prefix, auto v) {
        char digits[32];
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
        out.append(prefix);
        if (ec == std::errc()) out.append(digits, end);
    };
    // Finite numbers have their shortest round-trip text from to_chars; the
    // rest keep the shared spelling ("nan", "-inf").
    const auto floating = [&](const char* prefix, auto v) {
        if (std::isfinite(v)) return number(prefix, v);
        out.append(prefix).append(core::shortestNumberText(v));
    };
    switch (value.index()) {
        case 0: out.append(std::get<bool>(value) ? "b:1" : "b:0"); return true;
        case 1: number("i32:", std::get<std::int32_t>(value)); return true;
        case 2: number("i64:", std::get<std::int64_t>(value)); return true;
        case 3: floating("f:", std::get<float>(value)); return true;
        case 4: floating("d:", std::get<double>(value)); return true;
        case 5: out.append("s:").append(std::get<std::string>(value)); return true;
        default: return false;
    }
}

std::optional<double> storedHistoryNumber(std::string_view text) {
    for (const char* word : {"nan", "inf"}) {
        const auto it = std::search(text.begin(), text.end(), word, word + 3,
                                    [](char a, char b) { return (a | 0x20) == b; });
        if (it != text.end()) return std::nullopt;
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view prefix = text.substr(0, colon);
    const std::string_view rest = text.substr(colon + 1);
    if (prefix == "b") return rest == "1" ? 1.0 : 0.0;
    if (prefix == "d" || prefix == "f" || prefix == "i32" || prefix == "i64") {
        return core::parseDoubleText(rest).value_or(0.0);
    }
    return std::nullopt;
}

bool decodeHistoryValueInto(std::string_view text, TagValue& out) {
    const auto colon = text.find(':');
    if (text.empty() || colon == std::string_view::npos) return false;
    const std::string_view prefix = text.substr(0, colon);
    const std::string_view rest = text.substr(colon + 1);
    const auto take = [&out](const auto& parsed) {
        if (!parsed) return false;
        out = *parsed;
        return true;
    };
    if (prefix == "d") return take(core::parseDoubleText(rest));
    if (prefix == "b") {
        out = rest == "1";
        return true;
    }
    if (prefix == "i32") return take(core::parseInt32Text(rest));
    if (prefix == "i64") return take(core::parseInt64Text(rest));
    if (prefix == "f") return take(core::parseFloatText(rest));
    if (prefix == "s") {
        out.emplace<std::string>(rest);
        return true;
    }
    return false;
}

std::optional<TagValue> decodeHistoryValue(std::string_view text) {
    TagValue value{false};
    if (!decodeHistoryValueInto(text, value)) return std::nullopt;
    return value;
}

std::string buildValueCastSql(SqlDialect dialect, std::string_view column, int position) {
    switch (dialect) {
        case SqlDialect::Sqlite: return fmt::format("CAST(substr({}, {}) AS REAL)", column, position);
        case SqlDialect::MariaDb: return fmt::format("CAST(SUBSTRING({}, {}) AS DOUBLE)", column, position);
        case SqlDialect::PostgreSql:
            return fmt::format("CAST(SUBSTRING({} FROM {}) AS DOUBLE PRECISION)", column, position);
    }
    return std::string(column);
}

std::string buildValueDecodeSql(SqlDialect dialect, std::string_view column) {
    const std::string c(column);
    return fmt::format(
        "CASE WHEN {0} LIKE '%nan%' OR {0} LIKE '%inf%' THEN NULL"
        " WHEN {0} LIKE 'd:%' THEN {1} WHEN {0} LIKE 'f:%' THEN {1} WHEN {0} LIKE 'b:%' THEN {1}"
        " WHEN {0} LIKE 'i32:%' THEN {2} WHEN {0} LIKE 'i64:%' THEN {2} ELSE NULL END",
        c, buildValueCastSql(dialect, c, 3), buildValueCastSql(dialect, c, 5));
}

}  // namespace arvane::historian
