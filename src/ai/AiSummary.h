#pragma once
// Status summaries of one part of the plant (a tag folder, a UDT instance,
// a device, a screen or an alarm group): the facts are gathered under the
// caller's rights, one model turn without tools writes about them, and the
// text is cleaned so that it names and cites only what was gathered.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai/AiRecords.h"

namespace arvane::ai {

struct SummaryScope {
    std::string kind;
    std::string id;
};

struct SummaryInput {
    SummaryScope scope;
    bool refresh = false;
    std::shared_ptr<CancelToken> cancel;
};

struct SummaryCitation {
    std::string kind;
    std::string ref;
    bool operator==(const SummaryCitation&) const = default;
};

struct SummaryOutcome {
    bool ok = false;
    std::string errorCode;
    std::string message;
    services::Outcome outcome = services::Outcome::Ok;
    std::string summary;
    std::vector<SummaryCitation> citations;
    std::vector<std::string> dataClasses;
    std::string generatedAt;
    std::string provider;
    std::string model;
    TokenUsage usage;
    bool cached = false;
    std::int64_t transcriptId = 0;
};

// What the gathering found: the data shown to the model and the references
// the summary may name. A non-empty `errorCode` ends the summary with it.
struct Gathered {
    std::string scopeId;
    nlohmann::json data = nlohmann::json::object();
    std::set<std::string> tagPaths;
    std::set<std::string> alarmIds;
    std::set<std::string> deviceNames;
    std::vector<std::string> dataClasses;
    std::string errorCode;
    std::string errorMessage;
    bool truncated = false;

    // Rebuilds the three reference sets from `data`, so that nothing a cut
    // removed can be cited.
    void indexReferences();
};

// Gathers the facts of one scope as `principal`, stopping early when
// `cancelled` turns true.
using SummaryGatherer = std::function<Gathered(const Principal& principal, const SummaryScope& scope,
                                               std::chrono::system_clock::time_point requestTime,
                                               const std::function<bool()>& cancelled)>;

struct SanitizedSummary {
    std::string text;
    std::vector<SummaryCitation> citations;
};

namespace summary_detail {

struct TagReference {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string text;
};
// Tag paths ("[Provider]Folder/Tag") written in running text, in order.
std::vector<TagReference> tagReferences(std::string_view text);
void addCitation(std::vector<SummaryCitation>& citations, const std::string& kind, const std::string& ref);
std::string replaceAll(std::string text, std::string_view from, std::string_view to);

}  // namespace summary_detail

// Keeps only what the gathering vouches for: markers resolved against the
// gathered references (unknown ones dropped), plain tag paths kept only when
// gathered (or the scope, a gathered folder or a property of a gathered
// tag), then the punctuation the removals leave tidied.
SanitizedSummary sanitizeSummary(std::string_view text, const Gathered& gathered);

// A text cut to at most `bytes` bytes at a character boundary, "..." added when cut.
std::string clipUtf8(std::string_view text, std::size_t bytes);
std::string compactJson(const nlohmann::json& value);
std::string scopeDataBlock(const Gathered& gathered);
extern const char* const kSummaryTaskPrompt;

nlohmann::json summaryOutcomeJson(const SummaryOutcome& outcome);

}  // namespace arvane::ai
