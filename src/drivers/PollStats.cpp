/*
 * Keeps running timing figures for one connection's read cycles and renders them as JSON.
 * recordCycle folds each finished cycle into the totals, the ring of recent durations and the
 * per-group figures, and the readers copy or format that state. One mutex guards all of it, so a
 * reader never sees a half-recorded cycle. idleGapMs stands apart and touches no shared state.
 */
#include "drivers/PollStats.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace arvane::drivers {

namespace {
constexpr std::size_t kRingSize = 256;
}

void PollStatistics::recordCycle(std::int64_t cycleStartNs, std::int64_t cycleMs, std::int64_t tagsRead, bool overrun,
                                 std::int64_t idleGap, const std::vector<std::string>& groupNames,
                                 const std::vector<std::int64_t>& groupRates) {
    std::lock_guard lock(mutex_);
    auto& s = stats_;
    s.cycles += 1;
    s.lastCycleMs = cycleMs;
    s.maxCycleMs = std::max(s.maxCycleMs, cycleMs);
    s.lastCycleTags = tagsRead;
    s.tagReadsTotal += tagsRead;
    // The first cycle seeds the average and later ones weigh a fifth: 100 ms followed by 200 ms
    // gives 0.2 x 200 + 0.8 x 100 = 120.
    s.avgCycleMs = s.cycles == 1 ? static_cast<double>(cycleMs) : 0.2 * static_cast<double>(cycleMs) + 0.8 * s.avgCycleMs;
    if (overrun) s.overruns += 1;
    if (idleGap > 0) {
        s.idleGapsApplied += 1;
        s.lastIdleGapMs = idleGap;
    }
    // Sized on the first cycle and filled with -1, so that toJson can tell an unwritten slot from
    // a real duration of 0 ms.
    if (s.ring.size() < kRingSize) s.ring.resize(kRingSize, -1);
    s.ring[static_cast<std::size_t>(s.ringIndex)] = cycleMs;
    s.ringIndex = (s.ringIndex + 1) % static_cast<std::int64_t>(kRingSize);

    std::map<std::string, std::pair<std::int64_t, std::size_t>> counts;  // name -> (count, first position)
    for (std::size_t i = 0; i < groupNames.size(); ++i) {
        auto [it, inserted] = counts.try_emplace(groupNames[i], 0, i);
        it->second.first += 1;
    }
    for (const auto& [name, countAndFirst] : counts) {
        auto& g = s.groups[name];
        g.tagsLastCycle = countAndFirst.first;
        g.cycles += 1;
        // groupRates runs parallel to groupNames, so a group's first position also finds its rate.
        // If the list is shorter, the earlier rate stays.
        if (countAndFirst.second < groupRates.size()) g.rateMs = groupRates[countAndFirst.second];
        if (g.hasLastStart) {
            // Periods run from start to start, so a group's second cycle yields its first period,
            // which then seeds the average.
            g.lastPeriodMs = (cycleStartNs - g.lastStartNs) / 1'000'000;
            g.avgPeriodMs = g.cycles <= 2 ? static_cast<double>(g.lastPeriodMs)
                                          : 0.8 * g.avgPeriodMs + 0.2 * static_cast<double>(g.lastPeriodMs);
            // At a rate of 1000 ms a period of 1250 still passes, and 1251 counts as slow.
            if (g.rateMs > 0 && static_cast<double>(g.lastPeriodMs) > 1.25 * static_cast<double>(g.rateMs))
                g.slowPeriods += 1;
        }
        g.lastStartNs = cycleStartNs;
        g.hasLastStart = true;
    }
}

void PollStatistics::setFirstCycleMs(std::int64_t ms) {
    std::lock_guard lock(mutex_);
    stats_.firstCycleMs = ms;
}

std::int64_t PollStatistics::cycles() const {
    std::lock_guard lock(mutex_);
    return stats_.cycles;
}

PollStats PollStatistics::snapshot() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

nlohmann::json PollStatistics::toJson() const {
    std::lock_guard lock(mutex_);
    const auto& s = stats_;
    nlohmann::json doc = {
        {"cycles", s.cycles},           {"overruns", s.overruns},           {"idleGapsApplied", s.idleGapsApplied},
        {"lastIdleGapMs", s.lastIdleGapMs}, {"firstCycleMs", s.firstCycleMs}, {"lastCycleMs", s.lastCycleMs},
        {"maxCycleMs", s.maxCycleMs},   {"lastCycleTags", s.lastCycleTags}, {"tagReadsTotal", s.tagReadsTotal},
        {"avgCycleMs", s.avgCycleMs},
    };
    std::vector<std::int64_t> samples;
    for (auto v : s.ring)
        if (v >= 0) samples.push_back(v);
    std::sort(samples.begin(), samples.end());
    std::int64_t p95 = 0;
    if (!samples.empty()) {
        const std::size_t n = samples.size();
        // A full ring of 256 samples picks index 243; a single sample picks index 0.
        p95 = samples[std::min(n - 1, n * 95 / 100)];  // floor(n x 0.95) without rounding error
    }
    doc["p95CycleMs"] = p95;
    auto groups = nlohmann::json::array();
    for (const auto& [name, g] : s.groups) {
        groups.push_back({{"name", name},
                          {"rateMs", g.rateMs},
                          {"tagsLastCycle", g.tagsLastCycle},
                          {"cycles", g.cycles},
                          {"lastPeriodMs", g.lastPeriodMs},
                          {"slowPeriods", g.slowPeriods},
                          {"avgPeriodMs", g.avgPeriodMs}});
    }
    doc["groups"] = std::move(groups);
    return doc;
}

std::int64_t idleGapMs(std::int64_t cycleMs) {
    // For example 249 gives 50, 400 gives 80 and 3000 gives 500.
    if (cycleMs > 1'000'000) return 500;
    if (cycleMs <= 249) return 50;
    return std::min<std::int64_t>(cycleMs / 5, 500);
}

}  // namespace arvane::drivers
