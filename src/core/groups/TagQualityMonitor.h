#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/groups/QualityPolicy.h"
#include "core/tags/TagChangeEvent.h"

namespace arvane::core {

class TagManager;

// What the monitor needs of the alarm manager: one plausibility alarm per tag.
class IPlausibilityAlarms {
public:
    virtual ~IPlausibilityAlarms() = default;
    // Raises, updates or re-raises the tag's plausibility alarm.
    virtual void evaluatePlausibility(const std::string& tagPath, std::int32_t priority,
                                      const std::string& message) = 0;
    // False when the tag has no active plausibility alarm.
    virtual bool clearPlausibilityAlarm(const std::string& tagPath, const std::string& note) = 0;
};

// Watches the values of tags that carry a quality policy and lowers the
// quality of implausible ones: out of range becomes Bad, too fast and stuck
// become Uncertain. It never raises a quality and never overwrites Bad or
// Stale, so a failed device or a stale tag keeps what its source said.
class TagQualityMonitor final {
public:
    using Clock = std::function<TimePoint()>;

    // `clock` gives the sweep thread's now (ns since the Unix epoch); empty
    // means the system clock.
    explicit TagQualityMonitor(TagManager* tagManager, Clock clock = {});
    ~TagQualityMonitor();
    TagQualityMonitor(const TagQualityMonitor&) = delete;
    TagQualityMonitor& operator=(const TagQualityMonitor&) = delete;

    // The alarm manager; none means qualities only. Set before use.
    void setAlarms(IPlausibilityAlarms* alarms) noexcept { alarms_.store(alarms); }

    void replacePolicies(std::unordered_map<std::string, QualityPolicy> policies);
    std::size_t policyCount() const;
    void start();
    void stop();
    void onTagChange(const TagChangeEvent& event);

    // Only while the monitor is not running.
    void setSweepPeriod(std::int64_t periodMs);

    // One pass of the stuck check at `now`; the sweep thread runs exactly this.
    void sweep(TimePoint now);

private:
    struct Entry {
        QualityPolicy policy;
        bool hasSample = false;
        std::optional<double> lastValue;
        TimePoint lastSampleTime = 0;
        TimePoint lastChangeTime = 0;
        bool stuckFlagged = false;
        PlausibilityVerdict condition = PlausibilityVerdict::Plausible;
        bool alarmRaised = false;
        PlausibilityVerdict reportedCondition = PlausibilityVerdict::Plausible;
        std::int32_t reportedPriority = 1;
    };

    void ensureSweeperLocked();
    void sweepLoop(std::stop_token token);
    void reportVerdict(const std::string& path, PlausibilityVerdict verdict);
    bool syncPlausibilityAlarm(const std::string& path);
    bool syncPlausibilityAlarmOnce(const std::string& path);

    TagManager* const tagManager_;
    std::atomic<IPlausibilityAlarms*> alarms_{nullptr};
    std::recursive_mutex alarmMutex_;
    mutable std::mutex stateMutex_;
    std::unordered_map<std::string, Entry> table_;
    std::mutex lifecycleMutex_;
    bool running_ = false;
    std::jthread sweeper_;
    const Clock clock_;
    std::int64_t sweepPeriodMs_ = 1000;
};

}  // namespace arvane::core
