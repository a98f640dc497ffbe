#pragma once
// The AI layer's SQLite database (arvane_ai.db): token usage per day,
// provider, principal and feature; stored chat transcripts; agent runs.
// Failures are logged and answered with empty results, never thrown.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/AiRecords.h"

namespace SQLite {
class Database;
}

namespace arvane::ai {

std::string formatUtcTimestamp(std::chrono::system_clock::time_point t);
std::string formatUtcDay(std::chrono::system_clock::time_point t);
std::string formatUtcMonthStart(std::chrono::system_clock::time_point t);
// Reads an ISO 8601 date or date-time: "2024-06-01", "2024-06-01T08:00",
// seconds with an optional fraction, a 'T' or a blank between date and
// time, and "Z", "+hh:mm", "+hhmm" or no zone (read as UTC). Nothing for
// any other text or an impossible date.
std::optional<std::chrono::system_clock::time_point> parseUtcTimestamp(std::string_view text);

struct TranscriptRow {
    std::int64_t id = 0;
    std::string ts, principal, role, feature, provider, model;
    std::int64_t promptTokens = 0;
    std::int64_t completionTokens = 0;
    std::string result;
    std::vector<std::string> tools;
    nlohmann::json body;
};

struct AgentRunRow {
    std::int64_t id = 0;
    std::string agent;
    nlohmann::json trigger = nlohmann::json::object();
    std::string alarmId, started, ended;
    std::int32_t steps = 0;
    std::int64_t promptTokens = 0;
    std::int64_t completionTokens = 0;
    std::string provider, model, outcome, message;
    nlohmann::json outputs = nlohmann::json::array();
    std::vector<std::int64_t> proposals;
    std::int64_t transcriptId = 0;
    std::string principal;
};

struct UsageRow {
    std::string day, provider, principal, feature;
    std::int64_t calls = 0;
    std::int64_t promptTokens = 0;
    std::int64_t completionTokens = 0;
};

struct UsageTotals {
    std::int64_t calls = 0;
    std::int64_t promptTokens = 0;
    std::int64_t completionTokens = 0;
};

class AiStore final {
public:
    // An empty path opens an in-memory database.
    explicit AiStore(const std::filesystem::path& path);
    ~AiStore();
    AiStore(const AiStore&) = delete;
    AiStore& operator=(const AiStore&) = delete;

    const std::string& openError() const { return openError_; }

    void addUsage(const std::string& day, const std::string& provider, const std::string& principal,
                  const std::string& feature, const TokenUsage& usage);
    UsageTotals sumUsageSince(const std::string& day, const std::string& provider, const std::string& principal);
    std::vector<UsageRow> usageRowsSince(const std::string& day);
    void pruneUsageBefore(const std::string& day);

    std::int64_t insertTranscript(const TranscriptRow& row);
    std::int64_t countTranscripts();
    std::vector<TranscriptRow> listTranscriptsPage(std::uint64_t limit, std::int64_t beforeId,
                                                   const std::string& principal);
    // Oldest first; with `afterId` only rows whose id is above it, so a
    // caller can page through a large export.
    std::vector<TranscriptRow> listTranscriptsAscending(const std::string& from, const std::string& to,
                                                        const std::string& principal, std::int64_t limit,
                                                        std::int64_t afterId = 0);
    // How many rows the first `limit` of such an export holds, and the id of
    // its last row (0 when it holds none).
    struct ExportExtent {
        std::int64_t count = 0;
        std::int64_t lastId = 0;
    };
    ExportExtent transcriptExportExtent(const std::string& from, const std::string& to, const std::string& principal,
                                        std::int64_t limit);
    std::optional<TranscriptRow> getTranscript(std::int64_t id);
    std::int64_t purgeTranscriptsBefore(const std::string& ts);
    std::int64_t purgeAllTranscripts();

    std::int64_t insertAgentRun(const AgentRunRow& row);
    void finishAgentRun(const AgentRunRow& row);
    std::int64_t countRecentAgentRuns(const std::string& agent, const std::string& since);
    std::optional<AgentRunRow> getAgentRun(std::int64_t id);
    std::vector<AgentRunRow> listAgentRuns(std::uint64_t limit, std::int64_t beforeId, const std::string& agent,
                                           const std::string& alarmId);
    std::int64_t markRunningRunsInterrupted(const std::string& ended);
    std::int64_t purgeFinishedAgentRunsBefore(const std::string& ts);
    std::int64_t purgeFinishedAgentRuns();

private:
    std::mutex mutex_;
    std::unique_ptr<SQLite::Database> db_;
    std::string openError_;
};

}  // namespace arvane::ai
