/*
 * Decides whether a model request may go ahead and keeps the token counts behind that decision.
 * Budgets compare stored usage with daily and monthly limits through a cache, which recording a
 * call also updates. Request rates use sliding windows of timestamps, and chat sessions have a
 * token allowance; both are held in memory. Callers ask for admission first, check again between
 * model calls and record usage after a reply, so the budgets act on past use. The cache has one
 * mutex; windows, sessions and the prune day share another.
 */
#include "ai/AiGovernor.h"

namespace arvane::ai {

using json = nlohmann::json;

namespace {

constexpr auto kWindow = std::chrono::seconds(60);
constexpr auto kSessionSpan = std::chrono::hours(24);
constexpr std::size_t kMaxCacheEntries = 1024;
// Above this many windows, admit sweeps out the idle ones, so keys of callers who have gone away
// do not pile up.
constexpr std::size_t kWindowSweepAbove = 512;
constexpr std::size_t kMaxSessions = 4096;

std::string usageText(std::uint64_t used, std::uint64_t limit) {
    return std::to_string(used) + " of " + std::to_string(limit) + " tokens";
}

// Leaves budgetPending false; admit fills it in afterwards for a budget refusal.
GovernorVerdict refuse(const char* code, std::string message) { return {false, code, std::move(message), false}; }

std::uint64_t tokensOf(const UsageTotals& t) {
    return static_cast<std::uint64_t>(t.promptTokens) + static_cast<std::uint64_t>(t.completionTokens);
}

json totalsToJson(const UsageTotals& t) {
    return json{{"calls", static_cast<std::uint64_t>(t.calls)},
                {"promptTokens", static_cast<std::uint64_t>(t.promptTokens)},
                {"completionTokens", static_cast<std::uint64_t>(t.completionTokens)},
                {"tokens", tokensOf(t)}};
}

json limitsToJson(const AiBudget& b) {
    return json{{"dailyTokens", b.dailyTokens}, {"monthlyTokens", b.monthlyTokens}, {"requestsPerMinute", b.requestsPerMinute}};
}

}  // namespace

AiGovernor::AiGovernor(AiStore& store, Clock clock) : store_(store), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

// Looks up a total in the cache and, if `fetch` allows it, sums it from the store on a miss. With
// `fetch` false a miss gives nullopt, which means unknown and not zero. The store is queried
// without the cache lock, so a slow sum does not hold up other threads.
std::optional<UsageTotals> AiGovernor::usageSince(const std::string& since, const std::string& provider,
                                                  const std::string& principal, bool fetch) {
    CacheKey key{since, provider, principal};
    std::uint64_t generation = 0;
    {
        const std::lock_guard lock(cacheMutex_);
        if (const auto it = usageCache_.find(key); it != usageCache_.end()) return it->second;
        generation = cacheGeneration_;
    }
    if (!fetch) return std::nullopt;
    const UsageTotals totals = store_.sumUsageSince(since, provider, principal);
    const std::lock_guard lock(cacheMutex_);
    // The generation changes when usage is recorded. A sum that was being read meanwhile may lack
    // that call, so it is returned for this one decision but not cached.
    if (cacheGeneration_ == generation) {
        // A full cache is emptied as a whole, which costs some repeated sums but needs no tracking
        // of age. Replacing an existing key does not trigger it.
        if (!usageCache_.count(key) && usageCache_.size() >= kMaxCacheEntries) usageCache_.clear();
        usageCache_[key] = totals;
    }
    return totals;
}

// Tests the provider's and then the principal's limits and refuses on the first one used up. A
// total that is not cached sets `pending` and is passed over, so an ok verdict with `pending` set
// means undecided.
GovernorVerdict AiGovernor::evaluateBudgets(const ProviderSettings& provider, const AiSettings& settings,
                                            const std::string& principal, bool fetch, bool* pending) {
    const TimePoint now = clock_();
    const std::string day = formatUtcDay(now);
    const std::string month = formatUtcMonthStart(now);
    const AiBudget& own = settings.budgetFor(principal);
    struct Check {
        std::uint64_t limit;
        const std::string& since;
        std::string providerId;
        std::string principal;
        std::string before;
        std::string after;
    };
    // An empty provider id or principal leaves that side unfiltered: the first two rows count a
    // provider across its users, the last two a user across providers.
    const Check checks[] = {
        {provider.budget.dailyTokens, day, provider.id, {},
         "The daily token budget for provider '" + provider.name + "' is used up (", "). It resets at 00:00 UTC."},
        {provider.budget.monthlyTokens, month, provider.id, {},
         "The monthly token budget for provider '" + provider.name + "' is used up (",
         "). It resets on the 1st, 00:00 UTC."},
        {own.dailyTokens, day, {}, principal, "Your daily Vyra token budget is used up (", "). It resets at 00:00 UTC."},
        {own.monthlyTokens, month, {}, principal, "Your monthly Vyra token budget is used up (",
         "). It resets on the 1st, 00:00 UTC."},
    };
    for (const auto& check : checks) {
        // A limit of zero means unlimited, and skipping it here also saves the lookup.
        if (check.limit == 0) continue;
        const auto totals = usageSince(check.since, check.providerId, check.principal, fetch);
        if (!totals) {
            if (pending != nullptr) *pending = true;
            continue;
        }
        const std::uint64_t used = tokensOf(*totals);
        // With a limit of 1000, a total of 999 is still admitted and 1000 is refused.
        if (used >= check.limit)
            return refuse("BUDGET_EXCEEDED", check.before + usageText(used, check.limit) + check.after);
    }
    return {};
}

GovernorVerdict AiGovernor::checkBudget(const ProviderSettings& provider, const AiSettings& settings,
                                        const std::string& principal) {
    return evaluateBudgets(provider, settings, principal, true, nullptr);
}

// Drops timestamps that are 60 seconds old or more, then says whether another request fits. The
// caller must hold windowsMutex_ and call noteRequest under the same lock, or two threads could
// both take the last place.
bool AiGovernor::windowHasRoom(const std::string& key, std::uint32_t limit, TimePoint now) {
    if (limit == 0) return true;
    auto& window = windows_[key];
    while (!window.empty() && now - window.front() >= kWindow) window.pop_front();
    return window.size() < limit;
}

void AiGovernor::noteRequest(const std::string& key, TimePoint now) { windows_[key].push_back(now); }

// Budgets are evaluated before windowsMutex_ is taken, since that step may query the store.
GovernorVerdict AiGovernor::admit(const ProviderSettings& provider, const AiSettings& settings,
                                  const std::string& principal, bool fetch) {
    bool pending = false;
    GovernorVerdict budgets = evaluateBudgets(provider, settings, principal, fetch, &pending);
    if (!budgets.ok) {
        budgets.budgetPending = pending;
        return budgets;
    }
    const TimePoint now = clock_();
    const AiBudget& own = settings.budgetFor(principal);
    const std::string keyP = "p:" + provider.id;
    const std::string keyU = "u:" + principal;
    const std::lock_guard lock(windowsMutex_);
    // Both windows are checked before either is written, so a request refused by the user's limit
    // does not use up a place in the provider's window.
    if (!windowHasRoom(keyP, provider.budget.requestsPerMinute, now))
        return refuse("RATE_LIMITED", "Provider '" + provider.name + "' is limited to " +
                                          std::to_string(provider.budget.requestsPerMinute) +
                                          " requests per minute. Try again in a moment.");
    if (!windowHasRoom(keyU, own.requestsPerMinute, now))
        return refuse("RATE_LIMITED", "You are limited to " + std::to_string(own.requestsPerMinute) +
                                          " Vyra requests per minute. Try again in a moment.");
    if (provider.budget.requestsPerMinute != 0) noteRequest(keyP, now);
    if (own.requestsPerMinute != 0) noteRequest(keyU, now);
    if (windows_.size() > kWindowSweepAbove) {
        for (auto it = windows_.begin(); it != windows_.end();) {
            // The last entry of a window is its newest, so if that one has expired the whole
            // window has.
            if (it->second.empty() || now - it->second.back() >= kWindow) it = windows_.erase(it);
            else ++it;
        }
    }
    GovernorVerdict ok;
    ok.budgetPending = pending;
    return ok;
}

// Works from cached totals alone, so it does not wait for the store; the caller must follow up on
// budgetPending with checkBudget.
GovernorVerdict AiGovernor::admitRequest(const ProviderSettings& provider, const AiSettings& settings,
                                         const std::string& principal) {
    return admit(provider, settings, principal, false);
}

// Sums missing totals from the store, so its verdict does not leave a budget pending.
GovernorVerdict AiGovernor::admitAgentRequest(const ProviderSettings& provider, const AiSettings& settings,
                                              const std::string& principal) {
    return admit(provider, settings, principal, true);
}

// The caller must hold windowsMutex_. A session that is unknown, or whose 24 hours are over, has
// its full allowance; the expired entry is erased here.
GovernorVerdict AiGovernor::sessionAllowanceLocked(const AiSettings& settings, const std::string& session,
                                                   TimePoint now, std::uint64_t estimate) {
    const std::uint64_t cap = settings.sessionTokenCap;
    if (cap == 0) return {};
    const auto it = sessions_.find(session);
    if (it == sessions_.end()) return {};
    if (now - it->second.firstQuestionAt >= kSessionSpan) {
        sessions_.erase(it);
        return {};
    }
    const std::uint64_t used = it->second.tokensUsed;
    // A session with nothing used yet passes whatever the estimate, so one large first question is
    // not turned away.
    if (used == 0) return {};
    // With a cap of 10000 and 9000 used, an estimate of 1000 passes and 1500 is refused. The
    // second test matters for an estimate of 0, where a total of exactly 10000 would otherwise
    // pass.
    if (used + estimate > cap || used >= cap)
        return refuse("BUDGET_EXCEEDED",
                      "This session has used its Vyra allowance (" + usageText(used, cap) +
                          "). It starts again 24 hours after the session's first question, or an administrator can "
                          "raise it in Wendloria > Vyra AI.");
    return {};
}

GovernorVerdict AiGovernor::checkSessionAllowance(const AiSettings& settings, const std::string& session,
                                                  std::uint64_t estimate) {
    const std::lock_guard lock(windowsMutex_);
    return sessionAllowanceLocked(settings, session, clock_(), estimate);
}

// The allowance is tested first with an estimate of 0, so a session that has spent it is told so
// and takes no place in the window. Both steps run under one lock.
GovernorVerdict AiGovernor::checkRateLimit(const AiSettings& settings, const std::string& session) {
    const TimePoint now = clock_();
    const std::lock_guard lock(windowsMutex_);
    if (auto verdict = sessionAllowanceLocked(settings, session, now, 0); !verdict.ok) return verdict;
    const std::string key = "s:" + session;
    if (!windowHasRoom(key, settings.sessionRequestsPerMinute, now))
        return refuse("RATE_LIMITED", "This session is limited to " + std::to_string(settings.sessionRequestsPerMinute) +
                                          " Vyra requests per minute. Try again in a moment.");
    if (settings.sessionRequestsPerMinute != 0) noteRequest(key, now);
    return {};
}

void AiGovernor::recordUsage(const ProviderSettings& provider, const std::string& principal,
                             const std::string& feature, const TokenUsage& usage) {
    const TimePoint now = clock_();
    const std::string day = formatUtcDay(now);
    {
        const std::lock_guard lock(cacheMutex_);
        ++cacheGeneration_;
    }
    store_.addUsage(day, provider.id, principal, feature, usage);
    {
        const std::lock_guard lock(cacheMutex_);
        for (auto& [key, totals] : usageCache_) {
            const auto& [since, providerId, who] = key;
            // Day strings are compared as text, which relies on them sorting in date order. A
            // total that starts after this call's day does not include it.
            if (since > day) continue;
            if (!providerId.empty() && providerId != provider.id) continue;
            if (!who.empty() && who != principal) continue;
            totals.calls += 1;
            totals.promptTokens += static_cast<std::int64_t>(usage.promptTokens);
            totals.completionTokens += static_cast<std::int64_t>(usage.completionTokens);
        }
        // Changed again after the update, so a sum started while the row was being written and not
        // yet cached stays out of the cache.
        ++cacheGeneration_;
    }
    const std::lock_guard lock(windowsMutex_);
    // Pruning runs when the UTC day differs from the last one pruned, not on each call, and
    // removes usage older than 400 days.
    if (lastPruneDay_ != day) {
        lastPruneDay_ = day;
        store_.pruneUsageBefore(formatUtcDay(now - std::chrono::hours(24 * 400)));
    }
}

void AiGovernor::recordSessionUsage(const std::string& session, const TokenUsage& usage) {
    const TimePoint now = clock_();
    const std::lock_guard lock(windowsMutex_);
    // Expired sessions are swept out only when a new one would exceed the cap. If none has
    // expired, one entry is dropped so that the map stays within 4096.
    if (sessions_.size() >= kMaxSessions && !sessions_.count(session)) {
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (now - it->second.firstQuestionAt >= kSessionSpan) it = sessions_.erase(it);
            else ++it;
        }
        if (sessions_.size() >= kMaxSessions) sessions_.erase(sessions_.begin());
    }
    const std::uint64_t tokens = usage.promptTokens + usage.completionTokens;
    auto it = sessions_.find(session);
    if (it == sessions_.end()) {
        sessions_.emplace(session, SessionUsage{now, tokens});
        return;
    }
    // An expired entry starts a new span at zero, and the line below then adds this call's tokens
    // to it.
    if (now - it->second.firstQuestionAt >= kSessionSpan) it->second = SessionUsage{now, 0};
    it->second.tokensUsed += tokens;
}

json AiGovernor::usageReport(const AiSettings& settings, std::int32_t days) {
    const TimePoint now = clock_();
    // Out-of-range values are adjusted, not refused: 0 becomes 1 and 365 becomes 90.
    const std::int32_t n = std::clamp(days, 1, 90);
    const std::string day = formatUtcDay(now);
    const std::string month = formatUtcMonthStart(now);
    // Today counts as one of the days, so 7 days start 6 days back.
    const std::string since = formatUtcDay(now - std::chrono::hours(24) * (n - 1));
    json providers = json::array();
    for (const auto& p : settings.providers) {
        providers.push_back(json{{"id", p.id},
                                 {"name", p.name},
                                 {"today", totalsToJson(store_.sumUsageSince(day, p.id, ""))},
                                 {"month", totalsToJson(store_.sumUsageSince(month, p.id, ""))},
                                 {"budget", limitsToJson(p.budget)}});
    }
    std::map<std::string, std::pair<UsageTotals, UsageTotals>> perPrincipal;  // today, month
    json daily = json::array();
    // One query serves both the monthly totals and the daily list, so it starts at the earlier
    // date. On the 20th with 7 days that is the month's start; on the 3rd with 30 days it is
    // `since`.
    for (const auto& row : store_.usageRowsSince(std::min(month, since))) {
        const UsageTotals t{row.calls, row.promptTokens, row.completionTokens};
        auto add = [&](UsageTotals& into) {
            into.calls += t.calls;
            into.promptTokens += t.promptTokens;
            into.completionTokens += t.completionTokens;
        };
        // Today's rows are added to both totals. A principal whose rows all date from before this
        // month appears in the daily list but not among the principals.
        if (row.day >= month) {
            add(perPrincipal[row.principal].second);
            if (row.day == day) add(perPrincipal[row.principal].first);
        }
        if (row.day >= since)
            daily.push_back(json{{"day", row.day},
                                 {"provider", row.provider},
                                 {"principal", row.principal},
                                 {"feature", row.feature},
                                 {"usage", totalsToJson(t)}});
    }
    json principals = json::array();
    for (const auto& [label, totals] : perPrincipal)
        principals.push_back(json{{"principal", label},
                                  {"today", totalsToJson(totals.first)},
                                  {"month", totalsToJson(totals.second)},
                                  {"budget", limitsToJson(settings.budgetFor(label))}});
    return json{{"asOf", formatUtcTimestamp(now)},
                {"days", n},
                {"providers", std::move(providers)},
                {"principals", std::move(principals)},
                {"daily", std::move(daily)},
                {"note",
                 "Tokens come from the provider's own report, or are estimated (characters / 4) when a provider sends "
                 "none. A call is admitted while a budget has room, so the last call can overshoot by its own size."}};
}

}  // namespace arvane::ai
