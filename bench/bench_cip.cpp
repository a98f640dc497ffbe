// Poll cycle of the Allen-Bradley driver on 1,000 and 5,000 DINT tags of the
// Logix simulator: reads kept in flight together (the default, 200 at once,
// packed into Multiple Service Packets) against one read at a time, beside the
// npm st-ethernet-ip client reading the same tags as one tag group.

#include <chrono>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "drivers/logix/AbSettings.h"
#include "drivers/logix/ABDriver.h"
#include "support/NodeChild.h"

using namespace arvane::drivers;

namespace {

using kordo_bench::NodeChild;

const std::string kPeers = KORDO_SOURCE_DIR "/tests/peers";
constexpr int kTags = 5000;

// One simulator for the whole program on a loopback address of its own and
// port 44818, the only port st-ethernet-ip dials.
const std::string& controllerHost() {
    static const std::string host = [] {
        std::mt19937 rng{std::random_device{}()};
        const std::string chosen = fmt::format("127.0.{}.{}", 10 + rng() % 200, 1 + rng() % 250);
        static NodeChild sim({kPeers + "/logix_sim.js", "--host", chosen, "--port", "44818", "--tags",
                              std::to_string(kTags)});
        if (sim.lineStartingWith("READY", 10000).empty()) throw std::runtime_error("the Logix simulator did not start");
        return chosen;
    }();
    return host;
}

std::vector<std::string> tagSet(int count) {
    std::vector<std::string> addresses;
    for (int i = 0; i < count; ++i) addresses.push_back(fmt::format("Tag{}", i));
    return addresses;
}

// Mean seconds per cycle of the latest driver run, by (tags, concurrency).
std::map<std::pair<std::int64_t, std::int64_t>, double> cycleSeconds;

void BM_AbDriverCycle(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    const auto count = static_cast<int>(state.range(0));
    const auto concurrency = static_cast<std::int32_t>(state.range(1));
    ABDriverOptions options;
    options.gateway = controllerHost() + ":44818";
    options.path = "1,0";
    options.attributes = abConnectionAttributes("ab_eip", options.gateway, options.path, "controllogix");
    options.timeoutMs = 10000;
    options.maxConcurrentReads = concurrency;
    ABDriver driver(options);
    if (!driver.connect()) {
        state.SkipWithError("cannot connect to the Logix simulator");
        return;
    }
    const auto addresses = tagSet(count);
    driver.readTagsTimestamped(addresses, 60000);  // handles are made once, as in a running gateway
    std::size_t good = 0;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const auto& row : driver.readTagsTimestamped(addresses, 60000)) good += row.isGood() ? 1 : 0;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double perCycle = seconds / static_cast<double>(state.iterations());
    cycleSeconds[{state.range(0), state.range(1)}] = perCycle;
    state.SetLabel(concurrency > 1 ? "concurrent" : "sequential");
    state.counters["tags/s"] = benchmark::Counter(static_cast<double>(good), benchmark::Counter::kIsRate);
    state.counters["badTags"] = static_cast<double>(count * state.iterations() - static_cast<std::int64_t>(good));
    if (concurrency == 1)
        if (const auto it = cycleSeconds.find({state.range(0), 200}); it != cycleSeconds.end())
            state.counters["concurrent/sequential"] = it->second / perCycle;
}

void BM_StEthernetIpTagGroup(benchmark::State& state) {
    const int cycles = 5;
    for (auto _ : state) {
        NodeChild client({KORDO_SOURCE_DIR "/bench/bench_cip_client.js", controllerHost(),
                          std::to_string(state.range(0)), std::to_string(cycles)});
        const auto micros = client.lineStartingWith("CYCLE_US ", 300000);
        if (micros.empty()) {
            state.SkipWithError("the st-ethernet-ip client failed");
            return;
        }
        const double perCycle = std::stod(micros) / 1e6;
        state.SetIterationTime(perCycle);
        if (const auto it = cycleSeconds.find({state.range(0), 200}); it != cycleSeconds.end())
            state.counters["driver/st-ethernet-ip"] = it->second / perCycle;
    }
}

}  // namespace

BENCHMARK(BM_AbDriverCycle)
    ->Args({1000, 200})
    ->Args({1000, 1})
    ->Args({5000, 200})
    ->Args({5000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StEthernetIpTagGroup)->Arg(1000)->Arg(5000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
