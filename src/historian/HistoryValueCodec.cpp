#include "historian/HistoryValueCodec.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/ValueText.h"

namespace arvane::historian {

std::optional<std::string> encodeHistoryValue(const TagValue& value) {
    switch (value.index()) {
        case 0: return std::string(std::get<bool>(value) ? "b:1" : "b:0");
        case 1: return "i32:" + std::to_string(std::get<std::int32_t>(value));
        case 2: return "i64:" + std::to_string(std::get<std::int64_t>(value));
        case 3: return "f:" + core::shortestNumberText(std::get<float>(value));
        case 4: return "d:" + core::shortestNumberText(std::get<double>(value));
        case 5: return "s:" + std::get<std::string>(value);
        default: return std::nullopt;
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

std::optional<TagValue> decodeHistoryValue(std::string_view text) {
    const auto colon = text.find(':');
    if (text.empty() || colon == std::string_view::npos) return std::nullopt;
    const std::string_view prefix = text.substr(0, colon);
    const std::string_view rest = text.substr(colon + 1);
    if (prefix == "b") return TagValue{rest == "1"};
    if (prefix == "i32") {
        if (const auto v = core::parseInt32Text(rest)) return TagValue{*v};
        return std::nullopt;
    }
    if (prefix == "i64") {
        if (const auto v = core::parseInt64Text(rest)) return TagValue{*v};
        return std::nullopt;
    }
    if (prefix == "f") {
        if (const auto v = core::parseFloatText(rest)) return TagValue{*v};
        return std::nullopt;
    }
    if (prefix == "d") {
        if (const auto v = core::parseDoubleText(rest)) return TagValue{*v};
        return std::nullopt;
    }
    if (prefix == "s") return TagValue{std::string(rest)};
    return std::nullopt;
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
