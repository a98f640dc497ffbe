#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/TagValue.h"
#include "core/config/ConfigLoader.h"
#include "core/base/ReentrantSharedMutex.h"

namespace arvane::core {

class TagManager;
class DeviceTagRegistry;

// Told the tag paths that are due now, on the scheduler thread. Should only
// record them and wake its own thread: the scheduler waits for it.
using DueTagsListener = std::function<void(const std::vector<std::string>& dueTags)>;
// Told (normalised tag path, new effective rate in ms); 0 means not scanned.
using RateListener = std::function<void(const std::string& tagPath, std::int64_t rateMs)>;
// Evaluates a driving expression: true fast, false slow, nothing on failure.
using ExpressionEvaluator = std::function<std::optional<bool>(const std::string& expression)>;

// The one authority on how fast each tag is scanned: the running group set,
// the tag-to-group assignments, the leases and the driven groups' results, and
// the scan scheduler that tells device connections which tags are due and
// marks unread polled tags Stale. Tag paths are normalised (provider
// upper-cased) by every operation.
class TagGroupManager final {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    using SteadyClock = std::function<SteadyTime()>;
    using SystemClock = std::function<TimePoint()>;  // ns since the Unix epoch

    // The clocks the scheduler thread reads; an empty one is the real clock.
    struct Clocks {
        SteadyClock steady;
        SystemClock system;
    };

    explicit TagGroupManager(Clocks clocks = {});
    ~TagGroupManager();
    TagGroupManager(const TagGroupManager&) = delete;
    TagGroupManager& operator=(const TagGroupManager&) = delete;

    // Both set once, before start().
    void setTagManager(TagManager* tagManager) noexcept { tagManager_ = tagManager; }
    void setDeviceTagRegistry(DeviceTagRegistry* registry) noexcept { registry_ = registry; }
    void setExpressionEvaluator(ExpressionEvaluator evaluator);

    void applyGroups(const std::map<std::string, TagGroup>& groups,
                     const std::map<std::string, std::string>& assignments);

    TagGroup groupInfoFor(const std::string& tagPath) const;
    std::string groupNameFor(const std::string& tagPath) const;
    std::vector<std::string> groupNamesFor(const std::vector<std::string>& tagPaths) const;
    std::vector<std::string> assignedTags() const;
    std::int64_t effectiveRateMs(const std::string& tagPath) const;
    std::int32_t leaseCount(const std::string& tagPath) const;

    // Leases are held only on assigned tags; a tag's entry goes when its count
    // reaches zero or the tag is no longer assigned.
    void acquireLease(const std::string& tagPath);
    void releaseLease(const std::string& tagPath);
    void holdImplicitLease(const std::string& tagPath);

    std::uint64_t addDueTagsListener(DueTagsListener listener);
    // Told only the due tags that the device-tag registry binds to `device`,
    // and not called on a pass where none of them is due, so a tick costs
    // what is due rather than tags times devices. Without a registry it is
    // told every due tag, as an unscoped listener is.
    std::uint64_t addDueTagsListener(DueTagsListener listener, std::string device);
    // Returns once no delivery of the removed listener is running. Must not be
    // called from inside a listener.
    void removeDueTagsListener(std::uint64_t id);
    std::uint64_t addRateListener(RateListener listener);
    void removeRateListener(std::uint64_t id);

    void start();
    void stop();

    // One scheduler pass at the given times: driven groups, due lists to the
    // listeners, staleness. Returns the wake-up deadline when nothing was due,
    // nothing when tags were due (the next pass follows at once). The thread
    // runs exactly this; tests and benchmarks call it with their own clock.
    std::optional<SteadyTime> runPass(SteadyTime steadyNow, TimePoint sysNow);
    // The due tags at `now` without delivering them (advances the schedule).
    std::vector<std::string> collectDueTags(SteadyTime now);

private:
    const TagGroup& groupNamedLocked(const std::string& name) const;
    const TagGroup& lookupLocked(const std::string& normalised) const;
    std::int64_t rateLocked(const std::string& normalised, const TagGroup& group) const;
    std::int64_t rateLocked(const std::string& normalised) const;
    void noteRateLocked(const std::string& normalised);
    void deliverRateChanges();
    void evaluateDrivenGroups();
    struct DueLists {
        std::vector<std::string> all;  // filled only when asked for
        std::unordered_map<std::string, std::vector<std::string>> byDevice;  // bound tags only
        bool any = false;  // some tag was due
    };
    DueLists collectDueLocked(SteadyTime now, SteadyTime& deadline, bool wantAll);
    void placeLocked(const std::string& normalised, std::int64_t rate);
    void unplaceLocked(const std::string& normalised);
    void resolveDevicesLocked();
    void evaluateStaleness(TimePoint sysNow, SteadyTime steadyNow);
    bool isPolledDeviceDataLocked(const std::string& normalised);
    void schedulerLoop();

    mutable std::mutex lock_;
    std::map<std::string, TagGroup> groups_;
    std::map<std::string, std::string> assignments_;
    std::unordered_map<std::string, std::int32_t> leases_;
    TagManager* tagManager_ = nullptr;
    DeviceTagRegistry* registry_ = nullptr;
    std::unordered_set<std::string> notPolledReported_;
    std::unordered_set<std::string> undeterminableReported_;
    std::unordered_set<std::string> deviceTagsSeen_;

    std::unordered_map<std::string, TimePoint> staleMarks_;
    std::mutex staleMarkLock_;

    // The assigned tags a device feeds (path and group name, both owned by
    // assignments_), kept while the assignments and the device bindings stay
    // as they were: the staleness pass walks these, not every assigned tag.
    std::vector<std::pair<const std::string*, const std::string*>> stalenessTags_;
    const DeviceTagRegistry* stalenessRegistry_ = nullptr;
    std::uint64_t stalenessRegistryGeneration_ = 0;
    bool stalenessTagsValid_ = false;

    ExpressionEvaluator evaluator_;
    std::mutex evaluatorLock_;
    std::map<std::string, bool> drivenState_;

    struct DueEntry {
        std::uint64_t id = 0;
        DueTagsListener listener;
        std::optional<std::string> device;  // empty: told every due tag
    };
    std::vector<DueEntry> dueTagsListeners_;
    std::atomic<std::size_t> unscopedDueListeners_{0};
    std::vector<std::pair<std::uint64_t, RateListener>> rateListeners_;
    std::mutex listenerLock_;
    std::atomic<std::uint64_t> nextListenerId_{1};
    // Reentrant: a listener may take a lease, which delivers on its thread.
    ReentrantSharedMutex notificationLock_;

    std::vector<std::pair<std::string, std::int64_t>> pendingRateChanges_;
    std::unordered_map<std::string, std::int64_t> lastRates_;
    // The schedule, kept up to date by every rate change: one bucket per
    // rate in use, its tags split by the device that serves them ("" for
    // none), so a pass visits only the due buckets.
    struct RateBucket {
        SteadyTime due{};
        bool phased = false;  // due is set: the first pass after the bucket was made sets it
        std::size_t size = 0;
        // Points at the keys of slots_, which stay put while the tag is scheduled.
        std::unordered_map<std::string, std::vector<const std::string*>> byDevice;
    };
    struct Slot {
        std::int64_t rate = 0;
        std::string device;
        std::size_t index = 0;  // in buckets_[rate].byDevice[device]
    };
    std::unordered_map<std::int64_t, RateBucket> buckets_;
    std::unordered_map<std::string, Slot> slots_;  // every assigned tag whose rate is above 0
    std::uint64_t bindingsSeen_ = ~std::uint64_t{0};  // registry generation the devices were read at

    std::atomic<bool> running_{false};
    std::thread scheduler_;
    std::condition_variable wakeup_;
    const std::size_t largeScheduleThreshold_ = 1000;
    SteadyTime lastStaleEvaluation_{};
    std::int64_t staleEvaluationIntervalMs_ = 0;

    const SteadyClock steadyClock_;
    const SystemClock systemClock_;
};

}  // namespace arvane::core
