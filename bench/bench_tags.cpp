// Tag write and device-ingest throughput: items/s is writes (or readings) per
// second over all threads. Each thread writes its own non-persistent tag, so
// the figures show the write path itself, not SQLite.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "core/tags/EventBus.h"
#include "core/tags/InternalProvider.h"
#include "core/tags/TagManager.h"

using namespace arvane::core;

namespace {

constexpr int kMaxThreads = 4;

struct Runtime {
    Runtime() {
        spdlog::set_level(spdlog::level::warn);
        char pattern[] = "/tmp/kordo-bench-tags-XXXXXX";
        dir = ::mkdtemp(pattern);
        auto bus = std::make_unique<EventBus>();
        auto provider = std::make_unique<InternalProvider>("DEFAULT", dir + "/arvane_memory_DEFAULT.db");
        EventBus* raw = bus.get();
        provider->setChangeListener([raw](const TagChangeEvent& e) { raw->publish(e); });
        tm = std::make_unique<TagManager>(std::move(provider), std::move(bus));
        for (int t = 0; t < kMaxThreads; ++t) {
            const auto n = std::to_string(t);
            memPaths.push_back("[DEFAULT]Bench/mem" + n);
            devPaths.push_back("[DEFAULT]Bench/dev" + n);
            tm->registerTagInProvider("DEFAULT", "Bench/mem" + n, TagSample{0.0, TagQuality::Good, 0}, false, "");
            tm->registerTagInProvider("DEFAULT", "Bench/dev" + n, TagSample{0.0, TagQuality::Good, 0}, false, "");
            tm->applyPropertyChanges(devPaths.back(), {{"ScaleMode", std::string("Linear")},
                                                       {"RawLow", 4.0},
                                                       {"RawHigh", 20.0},
                                                       {"ScaledLow", 0.0},
                                                       {"ScaledHigh", 100.0},
                                                       {"Deadband", 0.001}});
        }
    }
    ~Runtime() {
        tm.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void setSubscribers(int n) {
        for (auto id : subscriptions) tm->unsubscribe(id);
        subscriptions.clear();
        for (int i = 0; i < n; ++i) {
            subscriptions.push_back(tm->subscribeToAll([](const TagChangeEvent& e) {
                thread_local std::size_t seen = 0;
                seen += e.path.size();
                benchmark::DoNotOptimize(seen);
            }));
        }
    }
    std::string dir;
    std::unique_ptr<TagManager> tm;
    std::vector<std::string> memPaths;
    std::vector<std::string> devPaths;
    std::vector<SubscriptionId> subscriptions;
};

Runtime& runtime() {
    static Runtime r;
    return r;
}

void BM_WriteTag(benchmark::State& state) {
    auto& r = runtime();
    if (state.thread_index() == 0) r.setSubscribers(static_cast<int>(state.range(0)));
    const std::string& path = r.memPaths[state.thread_index()];
    double v = 0;
    for (auto _ : state) {
        r.tm->writeTag(path, TagSample{v, TagQuality::Good, 1});
        v += 1.0;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) state.counters["subscribers"] = static_cast<double>(state.range(0));
}

void BM_IngestReading(benchmark::State& state) {
    auto& r = runtime();
    if (state.thread_index() == 0) r.setSubscribers(static_cast<int>(state.range(0)));
    const std::string& path = r.devPaths[state.thread_index()];
    std::int32_t raw = 4;
    for (auto _ : state) {
        r.tm->ingestReading(path, TagSample{raw, TagQuality::Good, 1});
        raw = raw >= 20 ? 4 : raw + 1;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) state.counters["subscribers"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_WriteTag)->Arg(0)->Arg(1)->Arg(4)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_IngestReading)->Arg(0)->Arg(1)->Arg(4)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace
