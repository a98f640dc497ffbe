// Retention of Historian: time-boxed pruning steps on the flush thread.
#include <spdlog/spdlog.h>

#include "core/base/Clock.h"
#include "historian/DatabaseConnectionRegistry.h"
#include "historian/Historian.h"

namespace arvane::historian {

// Runs at most one pruning step per call. The members carry an unfinished pass over to the next
// call, and `nowSteadyNs` must come from the steady clock, as the stored deadlines do.
bool Historian::runRetention(std::int64_t nowSteadyNs) {
    if (!registry_ || nowSteadyNs < nextRetentionCheck_) return false;
    if (!passInProgress_) {
        RetentionProvider provider;
        {
            // Copies the provider so that it runs without the lock held; a slow one does not block
            // setRetentionProvider.
            std::lock_guard lock(retentionMutex_);
            provider = retentionProvider_;
        }
        if (provider) {
            try {
                if (const auto hours = provider()) setRetentionHours(*hours);
            } catch (const std::exception& e) {
                spdlog::warn("[Historian] Could not read the retention setting: {} -- keeping {} day(s).", e.what(),
                             retentionHours() / 24);
            }
        }
        const std::int64_t hours = retentionHours();
        if (hours < 1) {
            nextRetentionCheck_ = nowSteadyNs + options_.retentionCheckIntervalSec * kNanosPerSecond;
            return false;
        }
        // The cutoff is taken once per pass, so later steps prune against the same limit. It uses
        // the wall clock because it is compared with row timestamps, while scheduling uses the
        // steady clock.
        passCutoff_ = core::wallClockNow() - hours * 3600 * kNanosPerSecond;
        // A shortened retention, say from 72 to 24 hours, forces a full pass without waiting for
        // the next one due.
        fullPass_ = nowSteadyNs >= nextFullPass_ || lastRetentionHours_ > hours;
        lastRetentionHours_ = hours;
    }
    const auto step = registry_->pruneExpiredStep(passCutoff_, static_cast<std::uint64_t>(options_.retentionBatchSize),
                                                  nowSteadyNs + options_.retentionStepBudgetMs * 1000000, fullPass_);
    removedInPass_ += step.removed;
    if (!step.complete) {
        passInProgress_ = true;
        // Leaves the next call due at once; passInProgress_ makes it skip the setting and cutoff
        // above.
        nextRetentionCheck_ = nowSteadyNs;
        return true;
    }
    passInProgress_ = false;
    if (fullPass_) nextFullPass_ = nowSteadyNs + options_.retentionFullPassIntervalHours * 3600 * kNanosPerSecond;
    if (removedInPass_ > 0) {
        spdlog::info("[Historian] Retention removed {} record(s) older than {} day(s).", removedInPass_,
                     retentionHours() / 24);
    }
    removedInPass_ = 0;
    nextRetentionCheck_ = nowSteadyNs + options_.retentionCheckIntervalSec * kNanosPerSecond;
    return false;
}

}  // namespace arvane::historian
