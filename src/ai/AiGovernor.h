/*
 * Guards model calls with two kinds of state: long-term token totals read through the AiStore with
 * a cache in front, and request windows and session tallies kept in maps that start empty with
 * each new governor. Callers ask for a verdict before a call and report the tokens it used
 * afterwards. The class holds two mutexes, so it can be neither copied nor moved.
 */
#pragma once
// Admits or refuses model calls against token budgets (per provider and per
// principal, daily and monthly, from the usage table), session allowances and
// per-minute request windows, and books what successful calls used. Every
// check answers with a verdict; none throws.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "ai/AiRecords.h"
#include "ai/AiSettings.h"
#include "ai/AiStore.h"

namespace arvane::ai {

// A default-built verdict admits the call, so a refusal has to clear ok explicitly. Of the refusal
// codes known to aiErrorOutcome, BUDGET_EXCEEDED and RATE_LIMITED both end as Throttled.
struct GovernorVerdict {
    bool ok = true;
    std::string code;
    std::string message;
    bool budgetPending = false;
};

class AiGovernor final {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Keeps only a reference to the store, which must therefore outlive the governor. AiService
    // passes its own clock, which is the system clock unless its options supply another.
    AiGovernor(AiStore& store, Clock clock);

    GovernorVerdict checkBudget(const ProviderSettings& provider, const AiSettings& settings,
                                const std::string& principal);
    GovernorVerdict admitRequest(const ProviderSettings& provider, const AiSettings& settings,
                                 const std::string& principal);
    GovernorVerdict admitAgentRequest(const ProviderSettings& provider, const AiSettings& settings,
                                      const std::string& principal);
    GovernorVerdict checkSessionAllowance(const AiSettings& settings, const std::string& session,
                                          std::uint64_t estimate);
    GovernorVerdict checkRateLimit(const AiSettings& settings, const std::string& session);
    void recordUsage(const ProviderSettings& provider, const std::string& principal, const std::string& feature,
                     const TokenUsage& usage);
    void recordSessionUsage(const std::string& session, const TokenUsage& usage);
    nlohmann::json usageReport(const AiSettings& settings, std::int32_t days);

private:
    using TimePoint = std::chrono::system_clock::time_point;
    using CacheKey = std::tuple<std::string, std::string, std::string>;
    struct SessionUsage {
        // Holds the clock's epoch, not the time of creation, until it is set.
        TimePoint firstQuestionAt;
        std::uint64_t tokensUsed = 0;
    };

    // An empty result differs from totals of zero, so a caller can tell an unavailable figure from
    // no usage.
    std::optional<UsageTotals> usageSince(const std::string& since, const std::string& provider,
                                          const std::string& principal, bool fetch);
    GovernorVerdict evaluateBudgets(const ProviderSettings& provider, const AiSettings& settings,
                                    const std::string& principal, bool fetch, bool* pending);
    bool windowHasRoom(const std::string& key, std::uint32_t limit, TimePoint now);
    void noteRequest(const std::string& key, TimePoint now);
    GovernorVerdict sessionAllowanceLocked(const AiSettings& settings, const std::string& session, TimePoint now,
                                           std::uint64_t estimate);
    GovernorVerdict admit(const ProviderSettings& provider, const AiSettings& settings, const std::string& principal,
                          bool fetch);

    AiStore& store_;
    Clock clock_;
    std::mutex windowsMutex_;
    // The queued times are wall-clock times, so the ages computed from them shift when the system
    // time is changed.
    std::map<std::string, std::deque<TimePoint>> windows_;
    std::map<std::string, SessionUsage> sessions_;
    std::string lastPruneDay_;
    std::mutex cacheMutex_;
    // The three strings of the key are compared in order, so totals that differ in any one of them
    // stay separate.
    std::map<CacheKey, UsageTotals> usageCache_;
    std::uint64_t cacheGeneration_ = 0;
};

}  // namespace arvane::ai
