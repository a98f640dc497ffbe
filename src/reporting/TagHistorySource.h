#pragma once
// "tagHistory" data sources: the definition text, its parser, the interval
// syntax, and the row builder that buckets history samples into one row per
// interval with one aggregate per tag.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "historian/HistoryTypes.h"

namespace arvane::historian {
class Historian;
}

namespace arvane::reporting {

class IReportTagReader;
class ReportContext;
struct ReportDataSource;

struct TagHistorySpec {
    std::vector<std::string> tags;
    std::string startParam;
    std::string endParam;
    std::string interval = "1h";
    std::string aggregate = "avg";
    bool ok = false;
    std::string error;
};

namespace ReportDataSources {

// Samples read per tag at most; a longer range is cut to its oldest samples.
inline constexpr std::size_t kMaxSamplesPerTag = 500000;
// Interval rows built at most.
inline constexpr std::size_t kMaxRows = 50000;

TagHistorySpec parseTagHistory(std::string_view definition);
// Seconds of "30s", "5m", "1h", "1d"; 0 when invalid.
std::int64_t parseIntervalSeconds(std::string_view interval);
std::string tagHistoryUsageMessage(std::string_view definition, std::string_view reason);
std::vector<nlohmann::json> aggregateTagHistory(const TagHistorySpec& request, std::int64_t startNs, std::int64_t endNs,
                                                const std::vector<std::vector<historian::HistoryRecord>>& samples);
// A parameter's instant: ISO-8601, else now. A text without a zone
// designator is wall-clock time in `zone` (a time zone database name; empty
// or unusable: UTC).
std::int64_t parameterInstantNs(const ReportContext& context, const std::string& parameterName,
                                const std::string& zone = {});
// The whole road for one source: parse, read history on "historian" for the
// tags `reader` may see the history of (the others are left out, as if they
// had recorded nothing), store the rows under the source's name. Throws
// std::runtime_error with the parser's text for a bad definition.
void loadTagHistorySource(const ReportDataSource& source, const historian::Historian& historian, ReportContext& context,
                          const IReportTagReader& reader, const std::string& zone = {});

}  // namespace ReportDataSources

}  // namespace arvane::reporting
