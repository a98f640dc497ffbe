// Pacing of input changes by the derived tag's group rate, and periodic
// re-evaluation of expressions that call now().

#include <spdlog/spdlog.h>

#include "core/base/Ascii.h"

#include <cctype>

#include "core/groups/TagGroupManager.h"
#include "expressions/ExpressionEngine.h"

namespace arvane::expressions {

namespace {

// Used for a time-dependent entry when there is no group manager or when the group's rate is not
// positive.
constexpr auto kDefaultPeriod = std::chrono::milliseconds(1000);
// The longest trailingLoop sleeps while some entry is time-dependent, so a group rate that was
// lowered takes effect within about 250 ms without anyone having to notify wake_.
constexpr auto kRateRecheck = std::chrono::milliseconds(250);

}  // namespace

// Reads whole identifiers and compares them in lower case, so NOW () counts and know( does not.
// Quoted text and {path} are skipped, which keeps a tag path that contains "now(" from matching.
// An unclosed quote or brace ends the scan with false.
bool ExpressionEngine::isTimeDependent(const std::string& text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            const auto close = text.find(c, i + 1);
            if (close == std::string::npos) return false;
            i = close + 1;
        } else if (c == '{') {
            const auto close = text.find('}', i + 1);
            if (close == std::string::npos) return false;
            i = close + 1;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            std::size_t j = i;
            std::string word;
            while (j < n && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) {
                word += core::lowerAsciiChar(text[j]);
                ++j;
            }
            // A word that runs to the end of the text has no bracket after it, so it cannot be a
            // call.
            if (j == n) return false;
            std::size_t k = j;
            while (k < n && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
            if (k < n && text[k] == '(' && word == "now") return true;
            i = j;
        } else {
            ++i;
        }
    }
    return false;
}

std::int64_t ExpressionEngine::rateOf(const std::string& path) const {
    return groups_ != nullptr ? groups_->effectiveRateMs(path) : 0;
}

// Takes scheduleMutex_ itself, unlike collectDueLocked, which relies on the lock of its caller.
// The first periodic run comes one period from now, and a rate below 1 ms counts as 1000 ms.
void ExpressionEngine::scheduleTimeDependentLocked(const std::string& path) {
    std::int64_t rate = groups_ != nullptr ? groups_->effectiveRateMs(path) : 1000;
    if (rate < 1) rate = 1000;
    const SteadyTime t = now();
    std::lock_guard schedule(scheduleMutex_);
    ThrottleEntry& e = schedule_[path];
    e.lastEvaluated = t;
    e.pending = false;
    e.timeDependent = true;
    e.nextDue = t + std::chrono::milliseconds(rate);
}

// Evaluates the first change at once and folds later ones within the period into one trailing run.
// With a rate of 500 ms, a change at 0 is evaluated and sets nextDue to 500; changes at 200 and
// 300 just set pending, and the thread evaluates once at 500. Without a positive rate every change
// is evaluated directly.
void ExpressionEngine::onInputChange(const std::string& tagPath, int depth) {
    if (groups_ != nullptr) {
        const std::int64_t rate = groups_->effectiveRateMs(tagPath);
        if (rate > 0) {
            const SteadyTime t = now();
            std::unique_lock schedule(scheduleMutex_);
            ThrottleEntry& e = schedule_[tagPath];
            if (t < e.nextDue) {
                e.pending = true;
                // ensureThrottleThread locks the same mutex, so it has to be released first.
                schedule.unlock();
                ensureThrottleThread();
                wake_.notify_all();
                return;
            }
            e.lastEvaluated = t;
            e.pending = false;
            e.nextDue = t + std::chrono::milliseconds(rate);
        }
    }
    evaluateAt(tagPath, depth);
}

void ExpressionEngine::ensureThrottleThread() {
    std::lock_guard schedule(scheduleMutex_);
    // The tests and the setting of running_ happen under one lock, so two callers cannot both
    // start a thread; assigning to a std::thread that is still joinable would terminate the
    // process.
    if (running_ || stopped_ || !trailingThreadAllowed_) return;
    running_ = true;
    trailing_ = std::thread([this] { trailingLoop(); });
}

// The caller holds scheduleMutex_. Marks the returned paths as evaluated at t and sets their next
// due time before they actually run.
std::vector<std::string> ExpressionEngine::collectDueLocked(SteadyTime t) {
    std::vector<std::string> due;
    for (auto& [path, e] : schedule_) {
        if ((e.pending || e.timeDependent) && e.nextDue <= t) {
            // Cleared before the evaluation, so a change that arrives while it runs sets pending
            // again and is not lost.
            e.pending = false;
            due.push_back(path);
        }
    }
    for (const auto& path : due) {
        ThrottleEntry& e = schedule_[path];
        e.lastEvaluated = t;
        if (groups_ != nullptr) {
            const std::int64_t rate = groups_->effectiveRateMs(path);
            // A rate of 0 means something different for the two kinds of entry: a time-dependent
            // one falls back to the default period, while any other becomes due at t, so its next
            // change is not held back.
            e.nextDue = (e.timeDependent && rate <= 0) ? t + kDefaultPeriod
                                                       : t + std::chrono::milliseconds(std::max<std::int64_t>(rate, 0));
        } else {
            e.nextDue = e.timeDependent ? t + kDefaultPeriod : t;
        }
    }
    return due;
}

// Does one round of the trailing work on the calling thread. The result counts the paths that were
// due, whatever their evaluation gave.
std::size_t ExpressionEngine::runDueEvaluations() {
    std::vector<std::string> due;
    {
        std::lock_guard schedule(scheduleMutex_);
        due = collectDueLocked(now());
    }
    // Evaluated without the lock, so onInputChange can record further changes meanwhile.
    for (const auto& path : due) evaluate(path);
    return due.size();
}

void ExpressionEngine::trailingLoop() {
    spdlog::debug("[ExpressionEngine] Trailing-evaluation thread started.");
    std::unique_lock schedule(scheduleMutex_);
    while (running_) {
        if (schedule_.empty()) {
            wake_.wait(schedule);
        } else {
            SteadyTime deadline = SteadyTime::max();
            bool anyTimeDependent = false;
            for (auto& [path, e] : schedule_) {
                if (e.timeDependent) {
                    anyTimeDependent = true;
                    const std::int64_t rate = rateOf(path);
                    const auto period = rate > 0 ? std::chrono::milliseconds(rate) : kDefaultPeriod;
                    // A shortened rate pulls the due time forward: evaluated at 0 with 10000 ms,
                    // then lowered to 1000 ms, the entry moves from 10000 to 1000. A lengthened
                    // rate applies after the next run.
                    if (e.lastEvaluated + period < e.nextDue) e.nextDue = e.lastEvaluated + period;
                    deadline = std::min(deadline, e.nextDue);
                } else if (e.pending) {
                    deadline = std::min(deadline, e.nextDue);
                }
            }
            // No entry has a due time, so the wait has no timeout; a duration computed from max()
            // could overflow inside wait_for.
            if (deadline == SteadyTime::max()) {
                wake_.wait(schedule);
            } else {
                const SteadyTime t = now();
                if (anyTimeDependent) deadline = std::min(deadline, t + kRateRecheck);
                // Waiting by duration keeps an injected clock usable.
                if (deadline > t) wake_.wait_for(schedule, deadline - t);
            }
        }
        if (!running_) break;
        const auto due = collectDueLocked(now());
        // An early or spurious wake-up ends here, and the deadline is worked out afresh.
        if (due.empty()) continue;
        schedule.unlock();
        for (const auto& path : due) {
            // Caught for each path, so one failure neither skips the rest of the batch nor leaves
            // the thread function, which would terminate the process.
            try {
                evaluate(path);
            } catch (const std::exception& e) {
                spdlog::error("[ExpressionEngine] Trailing evaluation of '{}' threw: {}", path, e.what());
            }
        }
        schedule.lock();
    }
    spdlog::debug("[ExpressionEngine] Trailing-evaluation thread stopped.");
}

}  // namespace arvane::expressions
