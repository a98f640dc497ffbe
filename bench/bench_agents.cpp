// What tag-condition agents add to a tag change. BM_WriteUnwatchedTag is the
// write path with no agent watching (the baseline); BM_WriteWatchedTag/N
// writes a tag that N tag-condition agents watch, with a condition that
// stays false, so each change costs the hook, the evaluation of every
// watcher and nothing else: no run starts and nothing is written to disk on
// the writing thread. "vsUnwatched" is the time per write over the
// baseline's, measured in the same run.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "ai/AiService.h"
#include "ai/agents/AgentService.h"
#include "core/tags/EventBus.h"
#include "core/tags/InternalProvider.h"
#include "core/tags/TagManager.h"

using namespace arvane;
using json = nlohmann::json;

namespace {

// Times TagManager::writeTag on a tag that agents watch and on one they don't, inside a single
// Runtime shared by both benchmarks. The runtime joins provider, event bus, tag manager and AI
// service over a scratch directory. Each benchmark first installs its agent definitions through
// watchers() and then runs writeLoop(). The definitions reach the agent service through two hooks
// that read the document and its generation under the mutex. The plain-tag benchmark leaves its
// time per write in unwatchedNs, so it has to run first for the others to report vsUnwatched.
struct Runtime {
    Runtime() {
        spdlog::set_level(spdlog::level::warn);
        char pattern[] = "/tmp/kordo-bench-agents-XXXXXX";
        dir = ::mkdtemp(pattern);
        auto bus = std::make_unique<core::EventBus>();
        auto provider = std::make_unique<core::InternalProvider>("DEFAULT", dir + "/memory.db");
        // The bus is about to be moved into the tag manager; the object itself stays where it is,
        // so the listener can go on publishing through this pointer.
        core::EventBus* raw = bus.get();
        provider->setChangeListener([raw](const core::TagChangeEvent& e) { raw->publish(e); });
        tm = std::make_unique<core::TagManager>(std::move(provider), std::move(bus));
        tm->registerTagInProvider("DEFAULT", "Bench/watched", core::TagSample{0.0, core::TagQuality::Good, 0}, false, "");
        tm->registerTagInProvider("DEFAULT", "Bench/plain", core::TagSample{0.0, core::TagQuality::Good, 0}, false, "");
        ai::AiService::Options options;
        options.databasePath = dir + "/arvane_ai.db";
        options.settingsPath = dir + "/arvane_ai.json";
        service = std::make_unique<ai::AiService>(nullptr, nullptr, [] { return false; }, options);
        ai::AiSettings settings;
        settings.features.agents = true;
        service->settings().save(settings);
        ai::agents::AgentService::ProjectHooks hooks;
        hooks.readDocument = [this] {
            const std::lock_guard lock(mutex);
            return document;
        };
        hooks.writeGeneration = [this] {
            const std::lock_guard lock(mutex);
            return generation;
        };
        service->agents().setProjectHooks(std::move(hooks));
        service->agents().setTagManager(tm.get());
    }
    ~Runtime() {
        // The service goes before the tag manager whose raw pointer it was given, and the
        // directory goes last, once the objects with files in it are gone.
        service.reset();
        tm.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Replaces the whole agent list, so n = 0 clears the watchers of an earlier benchmark. The
    // threshold of 1e12 is out of reach: writeLoop() counts up from 0 by one per write.
    void watchers(int n) {
        json agents = json::array();
        for (int i = 0; i < n; ++i)
            agents.push_back({{"name", "watch-" + std::to_string(i)},
                              {"enabled", true},
                              {"trigger", {{"kind", "tagCondition"}, {"tag", "[DEFAULT]Bench/watched"}, {"op", "gt"}, {"value", 1e12}}},
                              {"instructions", "Explain the change."},
                              {"outputs", {"report"}}});
        {
            // Document and generation change under one lock, so no reader gets the new document
            // with the lock held halfway. The block ends before the reload because the hooks take
            // this same non-recursive mutex.
            const std::lock_guard lock(mutex);
            document = json{{"projects", {{{"name", "bench"}, {"agents", std::move(agents)}}}}};
            ++generation;
        }
        service->agents().reloadDefinitions(true);
    }
    std::string dir;
    std::unique_ptr<core::TagManager> tm;
    std::unique_ptr<ai::AiService> service;
    std::mutex mutex;
    json document = json::object();
    std::int64_t generation = 0;
    double unwatchedNs = 0;
};

Runtime& runtime() {
    static Runtime r;
    return r;
}

double nsPerWrite(const benchmark::State& state, double seconds) {
    return state.iterations() == 0 ? 0 : seconds * 1e9 / static_cast<double>(state.iterations());
}

void writeLoop(benchmark::State& state, const std::string& path) {
    auto& r = runtime();
    // Rises with each write, so successive writes carry different values and count as changes.
    double v = 0;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        r.tm->writeTag(path, core::TagSample{v, core::TagQuality::Good, 1});
        v += 1.0;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetItemsProcessed(state.iterations());
    const double ns = nsPerWrite(state, seconds);
    // The library may run a benchmark several times with growing iteration counts; the last plain
    // run's figure stays as the baseline. With 400 ns there and 600 ns on the watched tag,
    // vsUnwatched is 1.5.
    if (path == "[DEFAULT]Bench/plain") r.unwatchedNs = ns;
    if (r.unwatchedNs > 0) state.counters["vsUnwatched"] = ns / r.unwatchedNs;
}

void BM_WriteUnwatchedTag(benchmark::State& state) {
    runtime().watchers(0);
    writeLoop(state, "[DEFAULT]Bench/plain");
}

void BM_WriteWatchedTag(benchmark::State& state) {
    runtime().watchers(static_cast<int>(state.range(0)));
    writeLoop(state, "[DEFAULT]Bench/watched");
    state.counters["agents"] = static_cast<double>(state.range(0));
}

}  // namespace

BENCHMARK(BM_WriteUnwatchedTag);
// Arg(0) writes the watched tag with no agents defined, which shows what the tag itself costs
// before watchers are added.
BENCHMARK(BM_WriteWatchedTag)->Arg(0)->Arg(10)->Arg(100);
