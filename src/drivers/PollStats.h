#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace arvane::drivers {

struct GroupPollStats {
    std::int64_t rateMs = 0;
    std::int64_t tagsLastCycle = 0;
    std::int64_t cycles = 0;
    std::int64_t lastPeriodMs = 0;
    double avgPeriodMs = 0;
    std::int64_t slowPeriods = 0;
    std::int64_t lastStartNs = 0;
    bool hasLastStart = false;
};

struct PollStats {
    std::int64_t cycles = 0;
    std::int64_t overruns = 0;
    std::int64_t idleGapsApplied = 0;
    std::int64_t firstCycleMs = 0;
    std::int64_t lastCycleMs = 0;
    std::int64_t maxCycleMs = 0;
    std::int64_t lastCycleTags = 0;
    std::int64_t lastIdleGapMs = 0;
    std::int64_t tagReadsTotal = 0;
    double avgCycleMs = 0;
    std::vector<std::int64_t> ring;  // the last 256 cycle durations, -1 where never written
    std::int64_t ringIndex = 0;
    std::map<std::string, GroupPollStats> groups;
};

// Read-cycle figures of one connection, under their own mutex. They accumulate
// over reconnects for the connection's whole life.
class PollStatistics final {
public:
    void recordCycle(std::int64_t cycleStartNs, std::int64_t cycleMs, std::int64_t tagsRead, bool overrun,
                     std::int64_t idleGapMs, const std::vector<std::string>& groupNames,
                     const std::vector<std::int64_t>& groupRates);
    void setFirstCycleMs(std::int64_t ms);
    std::int64_t cycles() const;
    PollStats snapshot() const;
    nlohmann::json toJson() const;

private:
    mutable std::mutex mutex_;
    PollStats stats_;
};

// The pause after an overrun cycle: a fifth of it, at least 50 and at most 500 ms.
std::int64_t idleGapMs(std::int64_t cycleMs);

}  // namespace arvane::drivers
