#include "drivers/logix/AbReadStats.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace arvane::drivers {

void AbReadStatistics::record(const BatchStats& b) {
    std::lock_guard lock(mutex_);
    const bool first = d_.cycles == 0;
    d_.lastCycleDurationMs = b.elapsedMs;
    d_.cipRequestsLastCycle = b.reads;
    d_.tagsPerRequestLastCycle = b.reads > 0 ? static_cast<double>(b.addresses) / static_cast<double>(b.reads) : 0.0;
    d_.readErrorsTotal += b.badAddresses;
    d_.cycles += 1;
    d_.slotsLastCycle = b.addresses;
    d_.aggregateReadsLastCycle = b.aggregateReads;
    d_.individualReadsLastCycle = b.singleReads;
    d_.dedupedSlotsLastCycle = b.dedupedAddresses;
    d_.bytesLastCycle = b.bytesRead;
    d_.handlesCreatedLastCycle = b.handlesCreated;
    d_.handleCreateMsLastCycle = b.handleMs;
    d_.planMsLastCycle = b.planMs;
    d_.requestsTotal += b.reads;
    d_.timeoutsTotal += b.unfinishedReads;
    d_.slowestLastCycle = b.slowest;

    const double seconds = std::max(static_cast<double>(b.elapsedMs) / 1000.0, 0.001);
    const double rate = static_cast<double>(b.reads) / seconds;
    if (first) {
        d_.cipRequestsPerSec = rate;
        d_.avgCycleDurationMs = static_cast<double>(b.elapsedMs);
    } else {
        d_.cipRequestsPerSec = 0.2 * rate + 0.8 * d_.cipRequestsPerSec;
        d_.avgCycleDurationMs = 0.2 * static_cast<double>(b.elapsedMs) + 0.8 * d_.avgCycleDurationMs;
    }

    if (window_.size() < kWindow) window_.resize(kWindow, -1);
    for (const auto ms : b.durationsMs) {
        window_[next_] = ms;
        next_ = (next_ + 1) % kWindow;
    }
    if (!b.durationsMs.empty()) d_.lastRequestMs = b.durationsMs.back();

    std::vector<std::int64_t> samples;
    samples.reserve(kWindow);
    for (const auto v : window_)
        if (v >= 0) samples.push_back(v);
    d_.requestLatencySamples = static_cast<std::int64_t>(samples.size());
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (const auto v : samples) sum += static_cast<double>(v);
    d_.meanRequestMs = sum / static_cast<double>(samples.size());
    const auto n = samples.size();
    d_.p95RequestMs = samples[std::min(n - 1, static_cast<std::size_t>(static_cast<double>(n) * 0.95))];
    d_.maxRequestMs = samples.back();
}

PollDiagnostics AbReadStatistics::snapshot() const {
    std::lock_guard lock(mutex_);
    return d_;
}

nlohmann::json pollDiagnosticsJson(const PollDiagnostics& d) {
    auto slowest = nlohmann::json::array();
    for (const auto& [address, ms] : d.slowestLastCycle) slowest.push_back({{"address", address}, {"ms", ms}});
    return {{"lastCycleDurationMs", d.lastCycleDurationMs},
            {"avgCycleDurationMs", d.avgCycleDurationMs},
            {"cipRequestsLastCycle", d.cipRequestsLastCycle},
            {"cipRequestsPerSec", d.cipRequestsPerSec},
            {"tagsPerRequestLastCycle", d.tagsPerRequestLastCycle},
            {"readErrorsTotal", d.readErrorsTotal},
            {"cycles", d.cycles},
            {"slotsLastCycle", d.slotsLastCycle},
            {"aggregateReadsLastCycle", d.aggregateReadsLastCycle},
            {"individualReadsLastCycle", d.individualReadsLastCycle},
            {"dedupedSlotsLastCycle", d.dedupedSlotsLastCycle},
            {"bytesLastCycle", d.bytesLastCycle},
            {"handlesCreatedLastCycle", d.handlesCreatedLastCycle},
            {"handleCreateMsLastCycle", d.handleCreateMsLastCycle},
            {"requestsTotal", d.requestsTotal},
            {"timeoutsTotal", d.timeoutsTotal},
            {"requestLatencySamples", d.requestLatencySamples},
            {"lastRequestMs", d.lastRequestMs},
            {"meanRequestMs", d.meanRequestMs},
            {"p95RequestMs", d.p95RequestMs},
            {"maxRequestMs", d.maxRequestMs},
            {"slowestLastCycle", std::move(slowest)}};
}

}  // namespace arvane::drivers
