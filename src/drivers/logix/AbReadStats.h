#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace arvane::drivers {

// The figures of one batch read.
struct BatchStats {
    std::int64_t elapsedMs = 0;
    std::int64_t reads = 0;
    std::int64_t addresses = 0;
    std::int64_t badAddresses = 0;
    std::int64_t unfinishedReads = 0;
    std::int64_t aggregateReads = 0;
    std::int64_t singleReads = 0;
    std::int64_t dedupedAddresses = 0;
    std::int64_t bytesRead = 0;
    std::int64_t handlesCreated = 0;
    std::int64_t handleMs = 0;
    std::int64_t planMs = 0;
    std::vector<std::int64_t> durationsMs;
    std::vector<std::pair<std::string, std::int64_t>> slowest;  // at most five, slowest first
};

// What the device status shows as pollDiagnostics.
struct PollDiagnostics {
    std::int64_t lastCycleDurationMs = 0;
    double avgCycleDurationMs = 0;
    std::int64_t cipRequestsLastCycle = 0;
    double cipRequestsPerSec = 0;
    double tagsPerRequestLastCycle = 0;
    std::int64_t readErrorsTotal = 0;
    std::int64_t cycles = 0;
    std::int64_t slotsLastCycle = 0;
    std::int64_t aggregateReadsLastCycle = 0;
    std::int64_t individualReadsLastCycle = 0;
    std::int64_t dedupedSlotsLastCycle = 0;
    std::int64_t bytesLastCycle = 0;
    std::int64_t handlesCreatedLastCycle = 0;
    std::int64_t handleCreateMsLastCycle = 0;
    std::int64_t planMsLastCycle = 0;
    std::int64_t requestsTotal = 0;
    std::int64_t timeoutsTotal = 0;
    std::int64_t requestLatencySamples = 0;
    std::int64_t lastRequestMs = 0;
    double meanRequestMs = 0;
    std::int64_t p95RequestMs = 0;
    std::int64_t maxRequestMs = 0;
    std::vector<std::pair<std::string, std::int64_t>> slowestLastCycle;
};

nlohmann::json pollDiagnosticsJson(const PollDiagnostics& d);

// Last batch, running totals, smoothed rates and a window of the last 1024
// read latencies.
class AbReadStatistics final {
public:
    static constexpr std::size_t kWindow = 1024;

    void record(const BatchStats& batch);
    PollDiagnostics snapshot() const;

private:
    mutable std::mutex mutex_;
    PollDiagnostics d_;
    std::vector<std::int64_t> window_;
    std::size_t next_ = 0;
};

}  // namespace arvane::drivers
