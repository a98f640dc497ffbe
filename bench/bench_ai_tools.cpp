// The assistant's tag tools beside the REST browse and search they share the
// tag services with, on 10k and 100k tags, in one run.
//
// ListTags / SearchTags: one call through the tool registry (pool hop,
// argument check, caller rights, paging, result JSON). The baseline is the
// REST side of the same question: the tag services' browse or search and the
// JSON body the REST endpoint writes. `ratio` is tool time over REST time.
#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "ai/AiService.h"
#include "ai/ToolRegistry.h"
#include "ai/tools/ReadTools.h"
#include "core/tags/EventBus.h"
#include "core/tags/InternalProvider.h"
#include "core/tags/TagManager.h"
#include "security/auth/AuthManager.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"

using namespace arvane;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Times the list_tags and search_tags tools against the tag service calls and JSON text that
// answer the same question without the tool registry. A Plant holds a tag tree of the requested
// size and one TagService, which the registry's tools and the REST side share, so both read the
// same tags. plant() keeps one such tree and rebuilds it when the size changes. run() then takes a
// tool call and a REST-side call in turn and reports the second through counters.
struct Plant {
    explicit Plant(int count) {
        spdlog::set_level(spdlog::level::warn);
        dir = std::filesystem::temp_directory_path() / ("kordo-bench-ai-tools-" + std::to_string(count));
        // The name depends only on the tag count, so files left by an earlier run are removed
        // before the stores open theirs.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        auto bus = std::make_unique<core::EventBus>();
        auto provider = std::make_unique<core::InternalProvider>("DEFAULT", (dir / "memory.db").string());
        tags = std::make_unique<core::TagManager>(std::move(provider), std::move(bus));
        // Areas of 100 lines of 10 tags: a tree as deep and wide as a plant's.
        for (int i = 0; i < count; ++i) {
            // Gives each index its own path: 12345 becomes Area12/Line34/Tag5. 10,000 tags fill 10
            // areas and 100,000 fill 100.
            const std::string path = "Area" + std::to_string(i / 1000) + "/Line" + std::to_string(i / 10 % 100) +
                                     "/Tag" + std::to_string(i % 10);
            tags->createTag("DEFAULT", path, core::TagSample{core::TagValue(double(i)), core::TagQuality::Good, 1});
        }
        auth = std::make_unique<security::auth::AuthManager>(std::string(48, 'k'), 3600, (dir / "users.json").string(),
                                                             86400, (dir / "refresh.json").string());
        service = std::make_unique<services::TagService>(
            services::TagServiceDeps{tags.get(), auth.get(), nullptr, nullptr, {}}, policy, idempotency);
        registry = std::make_unique<ai::ToolRegistry>(ai::AiService::makeGates(auth.get(), [] { return true; }), nullptr,
                                                      pool);
        ai::tools::ReadToolServices s;
        s.tags = service.get();
        ai::tools::registerReadTools(*registry, s);
        principal.name = "bench";
        principal.role = "Admin";
        // The same user and role as the principal above, so neither side answers under different
        // rights.
        security::auth::TokenClaims claims;
        claims.username = "bench";
        claims.role = "Admin";
        caller = services::Caller::signedInAs(claims, services::CallerSource::Rest);
    }
    ~Plant() {
        // Stopped in the destructor's body, while the registry and the tag service still exist;
        // the members are destroyed only afterwards.
        pool->stop();
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    std::unique_ptr<core::TagManager> tags;
    std::unique_ptr<security::auth::AuthManager> auth;
    // Declared ahead of `service`, like the store below, so that both outlive the tag service
    // built with them.
    services::TagAccessPolicy policy;
    services::IdempotencyStore idempotency;
    std::unique_ptr<services::TagService> service;
    std::shared_ptr<ai::AiWorkPool> pool = std::make_shared<ai::AiWorkPool>(ai::AiWorkPool::Options{2, 16});
    std::unique_ptr<ai::ToolRegistry> registry;
    ai::Principal principal;
    services::Caller caller;
};

Plant& plant(int count) {
    static std::unique_ptr<Plant> current;
    // Reuse depends on the snapshot holding exactly the tags created by Plant. A change of size
    // ends the life of the old Plant, so a reference from an earlier call must not be kept.
    if (!current || static_cast<int>(current->tags->snapshotTags().size()) != count) {
        // The old tree is released before the new one is built, so two large trees never occupy
        // memory together.
        current.reset();
        current = std::make_unique<Plant>(count);
    }
    return *current;
}

double restSeconds(Plant& p, bool search, const std::string& arg) {
    const auto start = Clock::now();
    const auto l = search ? p.service->search(p.caller, arg) : p.service->browse(p.caller, arg);
    json body{{search ? "matches" : "children", services::tag_query_detail::browseEntriesToJson(l.entries, nullptr)}};
    // Writing the JSON text is part of the REST cost; DoNotOptimize keeps the compiler from
    // dropping the unused result.
    benchmark::DoNotOptimize(body.dump());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void run(benchmark::State& state, bool search) {
    auto& p = plant(static_cast<int>(state.range(0)));
    // Line42 appears once per area, in the paths of 100 of the 10,000 tags and 1,000 of the
    // 100,000. Area3 has 100 lines at both sizes, so the browsed level stays the same while the
    // tree around it grows.
    const std::string arg = search ? "Line42" : "[DEFAULT]Area3";
    const json args = search ? json{{"query", arg}} : json{{"path", arg}};
    double tool = 0;
    double rest = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto outcome = p.registry->call(p.principal, search ? "search_tags" : "list_tags", args);
        // Marks the benchmark as failed, so a quick error is not reported as a fast tool call.
        if (outcome.code != ai::ToolOutcome::OK) state.SkipWithError(outcome.message.c_str());
        tool += std::chrono::duration<double>(Clock::now() - start).count();
        // Keeps the REST side out of the library's own time, which therefore stands for the tool
        // call alone.
        state.PauseTiming();
        rest += restSeconds(p, search, arg);
        state.ResumeTiming();
    }
    state.counters["rest_ms"] = rest * 1000 / static_cast<double>(state.iterations());
    // Total over total: 10 ms of tool time against 8 ms of REST time gives 1.25.
    state.counters["ratio"] = rest > 0 ? tool / rest : 0;
}

void ListTags(benchmark::State& state) { run(state, false); }
void SearchTags(benchmark::State& state) { run(state, true); }

}  // namespace

// The sizes alternate between 10,000 and 100,000, so each of the four runs builds its tree anew.
// That happens before the timed loop and is not part of the figures.
BENCHMARK(ListTags)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(SearchTags)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
