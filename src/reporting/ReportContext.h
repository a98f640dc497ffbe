#pragma once
// The data of one render: parameter values, current tag values, the row sets
// of row-producing data sources, aggregate caches and the page, row and group
// state that the band layout keeps current while painting. One context per
// render, used by one thread; nothing in the engine reads values elsewhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace arvane::reporting {

using ReportRows = std::vector<nlohmann::json>;

struct GroupScope {
    std::string dataSource;
    std::uint64_t beginRow = 0;
    std::uint64_t endRow = 0;  // exclusive
};

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

class ReportContext final {
public:
    using ParameterMap = TextMap<nlohmann::json>;

    ReportContext() = default;
    ReportContext(const ReportContext&) = delete;
    ReportContext& operator=(const ReportContext&) = delete;

    void setParameter(std::string_view name, nlohmann::json value);
    bool hasParameter(std::string_view name) const;
    nlohmann::json findValue(std::string_view name) const;
    const ParameterMap& parameters() const noexcept { return parameters_; }

    void setTagValue(std::string_view tagPath, nlohmann::json value);
    bool hasTagValue(std::string_view tagPath) const;
    nlohmann::json tagValue(std::string_view tagPath) const;

    void setDataset(std::string_view name, ReportRows rows);
    bool hasDataset(std::string_view name) const;
    // The stored rows, or a shared empty list; never copies.
    const ReportRows& dataset(std::string_view name) const;
    static const ReportRows& emptyDataset();

    void cacheAggregate(std::string_view key, double value);
    std::optional<double> cachedAggregate(std::string_view key) const;
    void cacheAggregateText(std::string_view key, std::string text);
    std::optional<std::string> cachedAggregateText(std::string_view key) const;

    void setPageNumber(std::int64_t n) noexcept { pageNumber_ = n; }
    void setPageCount(std::int64_t n) noexcept { pageCount_ = n; }
    std::int64_t pageNumber() const noexcept { return pageNumber_; }
    std::int64_t pageCount() const noexcept { return pageCount_; }

    // The band layout sets the row of the band being painted; null clears.
    void setPageState(const nlohmann::json* row, std::uint64_t index) noexcept {
        currentRow_ = row;
        currentRowIndex_ = index;
    }
    const nlohmann::json* currentRow() const noexcept { return currentRow_; }
    std::uint64_t currentRowIndex() const noexcept { return currentRowIndex_; }

    void pushGroupScope(std::string dataSource, std::uint64_t beginRow, std::uint64_t endRow);
    void popGroupScope();
    // The innermost scope of that data source.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> findGroupScope(std::string_view dataSource) const;
    std::size_t groupScopeDepth() const noexcept { return groupScopes_.size(); }

private:
    ParameterMap parameters_;
    TextMap<nlohmann::json> tagValues_;
    TextMap<ReportRows> datasets_;
    TextMap<double> aggregateValues_;
    TextMap<std::string> aggregateTexts_;
    std::int64_t pageNumber_ = 1;
    std::int64_t pageCount_ = 1;
    const nlohmann::json* currentRow_ = nullptr;
    std::uint64_t currentRowIndex_ = 0;
    std::vector<GroupScope> groupScopes_;
};

}  // namespace arvane::reporting
