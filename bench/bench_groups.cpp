// Cost of one scan-scheduler tick: the due list is built and handed to every
// device's listener, which keeps the tags bound to that device (as a polled
// connection does). Tags are spread over three rates; each tick advances the
// clock by one fast period, so every tick has due tags.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/groups/TagGroupManager.h"

using namespace arvane::core;

namespace {

void BM_SchedulerTick(benchmark::State& state) {
    const auto tagCount = static_cast<std::size_t>(state.range(0));
    const auto deviceCount = static_cast<std::size_t>(state.range(1));
    spdlog::set_level(spdlog::level::warn);

    std::map<std::string, TagGroup> groups;
    const std::int64_t rates[] = {250, 1000, 5000};
    for (const auto rate : rates) {
        TagGroup g;
        g.name = "r" + std::to_string(rate);
        g.rateMs = rate;
        groups[g.name] = g;
    }
    std::map<std::string, std::string> assignments;
    std::vector<std::unordered_set<std::string>> bound(deviceCount);
    for (std::size_t i = 0; i < tagCount; ++i) {
        const std::size_t device = i % deviceCount;
        const std::string path = "[DEFAULT]dev" + std::to_string(device) + "/tag" + std::to_string(i);
        assignments[path] = "r" + std::to_string(rates[i % 3]);
        bound[device].insert(path);
    }

    TagGroupManager manager;
    manager.applyGroups(groups, assignments);
    std::vector<std::size_t> kept(deviceCount, 0);
    for (std::size_t d = 0; d < deviceCount; ++d) {
        manager.addDueTagsListener([&, d](const std::vector<std::string>& due) {
            std::size_t mine = 0;
            for (const auto& path : due) mine += bound[d].count(path);
            kept[d] += mine;
        });
    }

    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    manager.runPass(now, 0);  // builds the schedule
    std::int64_t dueTotal = 0;
    for (auto _ : state) {
        now += std::chrono::milliseconds(250);
        const auto deadline = manager.runPass(now, 0);
        benchmark::DoNotOptimize(deadline);
        ++dueTotal;
    }
    state.counters["ticks/s"] = benchmark::Counter(static_cast<double>(dueTotal), benchmark::Counter::kIsRate);
    state.counters["tags"] = static_cast<double>(tagCount);
    state.counters["devices"] = static_cast<double>(deviceCount);
}

}  // namespace

BENCHMARK(BM_SchedulerTick)
    ->ArgsProduct({{1000, 10000, 100000}, {1, 10, 100}})
    ->Unit(benchmark::kMicrosecond);
