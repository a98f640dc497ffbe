// Cost of one scan-scheduler tick: the due lists are built and handed to every
// device's listener, which keeps the tags bound to that device (as a polled
// connection does). Each tick advances the clock by one fast period (250 ms).
//
// BM_SchedulerTick: tags spread evenly over 250 ms, 1 s and 5 s, so every
// tick has a third or more of all tags due. BM_SchedulerTickFewDue: 1 in 100
// tags at 250 ms, the rest at 60 s, so most ticks have few tags due. Each runs
// with listeners scoped to their device (the gateway's way) and, as the
// baseline in the same run, with unscoped listeners that each receive every
// due tag and filter it themselves (the cost grows with tags x devices).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/groups/TagGroupManager.h"
#include "core/tags/DeviceTagRegistry.h"

using namespace arvane::core;

namespace {

struct Layout {
    std::vector<std::int64_t> rates;  // the rate of tag i is rates[i % rates.size()]
};

void runTicks(benchmark::State& state, const Layout& layout) {
    const auto tagCount = static_cast<std::size_t>(state.range(0));
    const auto deviceCount = static_cast<std::size_t>(state.range(1));
    const bool scoped = state.range(2) != 0;
    spdlog::set_level(spdlog::level::warn);

    std::map<std::string, TagGroup> groups;
    for (const auto rate : layout.rates) {
        TagGroup g;
        g.name = "r" + std::to_string(rate);
        g.rateMs = rate;
        groups[g.name] = g;
    }
    std::map<std::string, std::string> assignments;
    std::vector<std::unordered_set<std::string>> bound(deviceCount);
    std::vector<DeviceTagBinding> bindings;
    bindings.reserve(tagCount);
    for (std::size_t i = 0; i < tagCount; ++i) {
        const std::size_t device = i % deviceCount;
        const std::string path = "[DEFAULT]dev" + std::to_string(device) + "/tag" + std::to_string(i);
        assignments[path] = "r" + std::to_string(layout.rates[i % layout.rates.size()]);
        bound[device].insert(path);
        bindings.push_back({path, "dev" + std::to_string(device), "40001"});
    }

    DeviceTagRegistry registry;
    registry.addBindings(std::move(bindings));
    TagGroupManager manager;
    manager.setDeviceTagRegistry(&registry);
    manager.applyGroups(groups, assignments);
    std::vector<std::size_t> kept(deviceCount, 0);
    for (std::size_t d = 0; d < deviceCount; ++d) {
        auto listener = [&, d](const std::vector<std::string>& due) {
            std::size_t mine = 0;
            for (const auto& path : due) mine += bound[d].count(path);
            kept[d] += mine;
        };
        if (scoped) {
            manager.addDueTagsListener(listener, "dev" + std::to_string(d));
        } else {
            manager.addDueTagsListener(listener);
        }
    }

    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    manager.runPass(now, 0);  // phases the buckets
    std::int64_t ticks = 0;
    for (auto _ : state) {
        now += std::chrono::milliseconds(250);
        const auto deadline = manager.runPass(now, 0);
        benchmark::DoNotOptimize(deadline);
        ++ticks;
    }
    std::size_t delivered = 0;
    for (const auto k : kept) delivered += k;
    state.counters["ticks/s"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
    state.counters["due/tick"] = ticks ? static_cast<double>(delivered) / static_cast<double>(ticks) : 0.0;
    state.counters["tags"] = static_cast<double>(tagCount);
    state.counters["devices"] = static_cast<double>(deviceCount);
    state.SetLabel(scoped ? "scoped" : "unscoped baseline");
}

void BM_SchedulerTick(benchmark::State& state) { runTicks(state, Layout{{250, 1000, 5000}}); }

void BM_SchedulerTickFewDue(benchmark::State& state) {
    Layout layout;
    layout.rates.assign(100, 60'000);
    layout.rates[0] = 250;
    runTicks(state, layout);
}

}  // namespace

BENCHMARK(BM_SchedulerTick)
    ->ArgsProduct({{1000, 10000, 100000}, {1, 10, 100}, {1}})
    ->Args({10000, 100, 0})
    ->Args({100000, 100, 0})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SchedulerTickFewDue)
    ->Args({100000, 100, 1})
    ->Args({100000, 100, 0})
    ->Unit(benchmark::kMicrosecond);
