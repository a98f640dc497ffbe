/*
 * Splits an already ordered row list into nested runs of equal keys and finds the header and
 * footer bands that enclose a detail band. Each level of fields cuts the run of the level above,
 * by recursion. Nodes hold half-open index ranges into the caller's rows, so those rows must keep
 * their order while the tree is used.
 */
#include "reporting/ReportGrouping.h"

#include <algorithm>
#include <cstdio>

#include <spdlog/spdlog.h>

#include "reporting/ReportDefinition.h"

namespace arvane::reporting::ReportGrouping {

std::optional<GroupClusterSpan> findClusterSpan(const std::vector<ReportBand>& bands, std::size_t detailIndex) {
    if (detailIndex == 0 || detailIndex >= bands.size()) return std::nullopt;
    GroupClusterSpan span;
    for (std::size_t i = detailIndex; i-- > 0;) {
        if (bands[i].type != "group-header") break;
        span.headers.push_back(i);
    }
    if (span.headers.empty()) return std::nullopt;
    std::reverse(span.headers.begin(), span.headers.end());
    for (std::size_t i = detailIndex + 1; i < bands.size() && bands[i].type == "group-footer"; ++i) span.footers.push_back(i);
    if (span.footers.size() != span.headers.size()) {
        spdlog::warn("[ReportGrouping] detail band index {} has {} group-header(s) but {} group-footer(s) \xE2\x80\x94 counts "
                     "must mirror; falling back to flat row emission",
                     detailIndex, span.headers.size(), span.footers.size());
        return std::nullopt;
    }
    // Both lists were gathered from the detail band outwards, so both are reversed. With bands
    // header, header, detail, footer, footer at 0 to 4, headers become {0, 1} and footers {4, 3}:
    // equal positions belong together.
    std::reverse(span.footers.begin(), span.footers.end());
    return span;
}

// A missing field, a null and an empty string all give "", so neighbouring rows of these kinds
// share one group.
std::string groupKeyText(const nlohmann::json& row, const std::string& field) {
    if (!row.is_object()) return {};
    const auto it = row.find(field);
    if (it == row.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    if (it->is_number_float()) {
        // The largest double prints as 309 digits plus sign, point and six decimals, which fits.
        char buf[400];
        std::snprintf(buf, sizeof buf, "%f", it->get<double>());
        return buf;
    }
    return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<GroupNode> buildGroupLevel(const std::vector<nlohmann::json>& rows, const std::vector<std::string>& fields,
                                       std::size_t level, std::size_t begin, std::size_t end) {
    std::vector<GroupNode> nodes;
    if (level >= fields.size() || begin >= end) return nodes;
    std::size_t b = begin;
    while (b < end) {
        const std::string key = groupKeyText(rows[b], fields[level]);
        // Only adjacent rows merge: keys A, A, B, A give the ranges 0-2, 2-3 and 3-4, with A
        // appearing twice.
        std::size_t e = b + 1;
        while (e < end && groupKeyText(rows[e], fields[level]) == key) ++e;
        GroupNode node;
        node.level = level;
        node.field = fields[level];
        node.key = key;
        node.rowBegin = b;
        node.rowEnd = e;
        node.children = buildGroupLevel(rows, fields, level + 1, b, e);
        nodes.push_back(std::move(node));
        b = e;
    }
    return nodes;
}

std::vector<GroupNode> buildGroupTree(const std::vector<nlohmann::json>& rows, const std::vector<std::string>& fields) {
    return buildGroupLevel(rows, fields, 0, 0, rows.size());
}

}  // namespace arvane::reporting::ReportGrouping
