// The two halves of a driver poll-cycle benchmark: the driver reading a set
// of addresses, and a Node.js client making the same requests as baseline.
// Both are keyed by the benchmark's argument so each figure meets its baseline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/NodeChild.h"

namespace kordo_bench {

// The script's path in the test peers' folder.
inline std::string peerScript(const std::string& name) {
    return KORDO_SOURCE_DIR "/tests/peers/" + name;
}

// Waits for the peer's READY line; throws "<what> did not start" otherwise.
inline void awaitReady(NodeChild& peer, const std::string& what) {
    if (peer.lineStartingWith("READY", 10000).empty()) throw std::runtime_error(what + " did not start");
}

// Mean seconds per cycle of the latest driver run, by benchmark argument.
using CycleSeconds = std::map<std::int64_t, double>;

// One driver.readTagsTimestamped of all addresses per iteration; counts good
// rows as items/s and keeps the mean cycle time for the baseline's ratio.
template <typename Driver>
void runReadCycles(benchmark::State& state, Driver& driver, const std::vector<std::string>& addresses,
                   CycleSeconds& cycleSeconds) {
    std::size_t good = 0;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto rows = driver.readTagsTimestamped(addresses, 2000);
        for (const auto& row : rows) good += row.isGood() ? 1 : 0;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    cycleSeconds[state.range(0)] = seconds / static_cast<double>(state.iterations());
    state.counters["items/s"] = benchmark::Counter(static_cast<double>(good), benchmark::Counter::kIsRate);
}

// Runs the baseline client (argv as for NodeChild), which prints "CYCLE_US <mean>",
// as the iteration's manual time, and sets counter ratioName to the driver's
// cycle over the client's. False (the benchmark skipped with failure) when
// the client prints nothing within limitMs.
inline bool timeBaselineClient(benchmark::State& state, std::vector<std::string> argv, int limitMs,
                               const char* failure, const CycleSeconds& driverSeconds, const std::string& ratioName) {
    NodeChild client(std::move(argv));
    const auto micros = client.lineStartingWith("CYCLE_US ", limitMs);
    if (micros.empty()) {
        state.SkipWithError(failure);
        return false;
    }
    const double perCycle = std::stod(micros) / 1e6;
    state.SetIterationTime(perCycle);
    if (const auto it = driverSeconds.find(state.range(0)); it != driverSeconds.end())
        state.counters[ratioName] = it->second / perCycle;
    return true;
}

}  // namespace kordo_bench
