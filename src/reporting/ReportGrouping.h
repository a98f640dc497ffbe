#pragma once
// Group clusters: group-header bands directly above a repeating detail band
// and as many group-footer bands directly below it. The detail rows split
// into nested runs of equal keys, in the order the data source delivers them.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace arvane::reporting {

struct ReportBand;

struct GroupClusterSpan {
    std::vector<std::size_t> headers;  // outermost first
    std::vector<std::size_t> footers;  // outermost first
};

struct GroupNode {
    std::size_t level = 0;
    std::string field;
    std::string key;
    std::size_t rowBegin = 0;
    std::size_t rowEnd = 0;
    std::vector<GroupNode> children;
};

namespace ReportGrouping {

std::optional<GroupClusterSpan> findClusterSpan(const std::vector<ReportBand>& bands, std::size_t detailIndex);
std::string groupKeyText(const nlohmann::json& row, const std::string& field);
std::vector<GroupNode> buildGroupTree(const std::vector<nlohmann::json>& rows, const std::vector<std::string>& fields);
std::vector<GroupNode> buildGroupLevel(const std::vector<nlohmann::json>& rows, const std::vector<std::string>& fields,
                                       std::size_t level, std::size_t begin, std::size_t end);

}  // namespace ReportGrouping

}  // namespace arvane::reporting
