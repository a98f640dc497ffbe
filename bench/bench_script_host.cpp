// The cost of running script code in a script host process rather than in
// the gateway's own interpreter: the same function body through the engine,
// in-process and hosted, and the same again with one `arvane` call that the
// host forwards to the gateway. Each hosted figure is shown beside the
// in-process one measured in the same run, as a ratio and as the time each
// call adds.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "core/tags/EventBus.h"
#include "core/tags/InternalProvider.h"
#include "core/tags/TagManager.h"
#include "scripting/ScriptEngine.h"
#include "scripting/ScriptServices.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"

namespace {

using namespace arvane;
using Clock = std::chrono::steady_clock;

struct Gateway {
    std::filesystem::path dir;
    std::unique_ptr<core::TagManager> tags;
    services::TagAccessPolicy policy;
    services::IdempotencyStore idempotency;
    std::unique_ptr<services::TagService> tagService;
    std::unique_ptr<scripting::ScriptEngine> engine;

    explicit Gateway(bool hosted) {
        spdlog::set_level(spdlog::level::warn);
        std::string pattern = (std::filesystem::temp_directory_path() / "kordo-bench-host-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        auto bus = std::make_unique<core::EventBus>();
        auto provider = std::make_unique<core::InternalProvider>("DEFAULT", (dir / "arvane_memory.db").string());
        tags = std::make_unique<core::TagManager>(std::move(provider), std::move(bus));
        tags->registerTagInProvider("DEFAULT", "In", core::TagSample{std::int32_t{41}, core::TagQuality::Good, 1},
                                    false, "");
        // Scripts reach the tags through the tag service, as in the gateway.
        tagService = std::make_unique<services::TagService>(
            services::TagServiceDeps{tags.get(), nullptr, nullptr, nullptr, {}}, policy, idempotency);
        engine = std::make_unique<scripting::ScriptEngine>(tags.get(), dir);
        engine->services().setTagService(tagService.get());
        engine->setWorkerCount(4);
        if (hosted) {
            scripting::ScriptHostOptions options;
            options.executable = KORDO_SCRIPT_HOST;
            options.size = 4;
            engine->setScriptHosts(options);
        }
        engine->start();
    }
    ~Gateway() {
        engine->stop();
        engine.reset();
        tags.reset();
        std::filesystem::remove_all(dir);
    }

    // Empty when the body answered `expected`, else what it answered.
    std::string evaluate(const char* body, const char* expected,
                         services::Caller caller = scripting::gatewayScriptCaller()) {
        std::promise<std::string> answered;
        engine->evaluateFunctionBody(body, "41", std::move(caller), "bench",
                                     [&](std::string result, bool ok, std::string error) {
                                         answered.set_value(ok && result == expected ? std::string()
                                                            : ok                    ? "wrong answer: " + result
                                                                                    : "failed: " + error);
                                     });
        return answered.get_future().get();
    }

    // A user-tool handler as the MCP door runs it: empty when it answered 42.
    std::string strict() {
        scripting::StrictOptions options;
        options.handler = "handle";
        std::promise<std::string> answered;
        engine->evaluateStrict(
            "import math\ndef handle(args, tools):\n    return math.floor(args['v']) + 1", R"({"v": 41.5})", options,
            [&](std::string result, bool ok, std::string error) {
                answered.set_value(ok && result == "42" ? std::string()
                                   : ok                 ? "wrong answer: " + result
                                                        : "failed: " + error);
            },
            scripting::gatewayScriptCaller());
        return answered.get_future().get();
    }
};

const char* const kBody = "return value + 1";
const char* const kCallingBody = "return arvane.read_tag('[DEFAULT]In') + 1";

// Seconds per call of `body` through an in-process engine, measured once.
double inProcessSeconds(const char* body) {
    Gateway gw(false);
    constexpr int kRuns = 3000;
    for (int i = 0; i < 100; ++i) gw.evaluate(body, "42");
    const auto start = Clock::now();
    for (int i = 0; i < kRuns; ++i) gw.evaluate(body, "42");
    return std::chrono::duration<double>(Clock::now() - start).count() / kRuns;
}

void run(benchmark::State& state, bool hosted, const char* body) {
    static const double plain = inProcessSeconds(kBody);
    static const double calling = inProcessSeconds(kCallingBody);
    const double baseline = body == kBody ? plain : calling;
    Gateway gw(hosted);
    // The first runs wait for the hosts to come up.
    for (int i = 0; i < 20; ++i) gw.evaluate(body, "42");
    const auto start = Clock::now();
    for (auto _ : state) {
        if (const std::string wrong = gw.evaluate(body, "42"); !wrong.empty()) {
            state.SkipWithError(wrong.c_str());
            return;
        }
    }
    const double perCall = std::chrono::duration<double>(Clock::now() - start).count() /
                           static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["calls/s"] = perCall > 0 ? 1.0 / perCall : 0;
    state.counters["in_process_calls/s"] = 1.0 / baseline;
    state.counters["x_in_process_time"] = perCall / baseline;
    state.counters["added_us"] = (perCall - baseline) * 1e6;
}

void BM_FunctionBodyInProcess(benchmark::State& state) { run(state, false, kBody); }
void BM_FunctionBodyHosted(benchmark::State& state) { run(state, true, kBody); }
void BM_ArvaneCallInProcess(benchmark::State& state) { run(state, false, kCallingBody); }
void BM_ArvaneCallHosted(benchmark::State& state) { run(state, true, kCallingBody); }

// The same body straight through the host pool on the calling thread, no
// engine: the round trip to the host and back alone (two hand-offs between
// threads), beside the engine's hosted call, which adds its worker's.
void BM_FunctionBodyPoolOnly(benchmark::State& state) {
    scripting::ScriptHostOptions options;
    options.executable = KORDO_SCRIPT_HOST;
    options.size = 4;
    scripting::ScriptHostPool pool(options);
    pool.start();
    scripting::HostRunRequest request;
    request.code = kBody;
    request.valueJson = "41";
    request.label = "bench";
    for (int i = 0; i < 20; ++i) pool.run(request, {});
    for (auto _ : state) {
        const auto outcome = pool.run(request, {});
        if (!outcome.ok || outcome.result != "42") {
            state.SkipWithError(("failed: " + outcome.error + outcome.result).c_str());
            return;
        }
    }
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    pool.stop();
}

// Operators on as many screens as there are hosts, and then twice as many,
// each with bindings evaluated in turn: a host serves one caller for its
// whole life, so more callers than hosts means a spare taken by each call,
// another caller's host ended and a new spare forked while the next comes.
void BM_FunctionBodyHostedCallersInTurn(benchmark::State& state) {
    Gateway gw(true);
    const int callers = static_cast<int>(state.range(0));
    std::vector<services::Caller> who;
    for (int i = 0; i < callers; ++i) who.push_back(scripting::sessionScriptCaller("op" + std::to_string(i), "Operator"));
    for (int i = 0; i < 20; ++i) gw.evaluate(kBody, "42");
    std::size_t next = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        if (const std::string wrong = gw.evaluate(kBody, "42", who[next++ % who.size()]); !wrong.empty()) {
            state.SkipWithError(wrong.c_str());
            return;
        }
    }
    const double perCall = std::chrono::duration<double>(Clock::now() - start).count() /
                           static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["calls/s"] = perCall > 0 ? 1.0 / perCall : 0;
}

// A strict user-tool call, in the gateway's interpreter (the sandbox hosts
// off) and in the warm host its text owns (as the gateway runs it), each
// shown beside the in-process one.
void strictRun(benchmark::State& state, bool hosted) {
    static const double baseline = [] {
        Gateway gw(false);
        constexpr int kRuns = 2000;
        for (int i = 0; i < 50; ++i) gw.strict();
        const auto start = Clock::now();
        for (int i = 0; i < kRuns; ++i) gw.strict();
        return std::chrono::duration<double>(Clock::now() - start).count() / kRuns;
    }();
    Gateway gw(hosted);
    for (int i = 0; i < 20; ++i) gw.strict();
    const auto start = Clock::now();
    for (auto _ : state) {
        if (const std::string wrong = gw.strict(); !wrong.empty()) {
            state.SkipWithError(wrong.c_str());
            return;
        }
    }
    const double perCall = std::chrono::duration<double>(Clock::now() - start).count() /
                           static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["calls/s"] = perCall > 0 ? 1.0 / perCall : 0;
    state.counters["in_process_calls/s"] = 1.0 / baseline;
    state.counters["x_in_process_time"] = perCall / baseline;
}
void BM_StrictInProcess(benchmark::State& state) { strictRun(state, false); }
void BM_StrictHosted(benchmark::State& state) { strictRun(state, true); }

BENCHMARK(BM_FunctionBodyInProcess)->UseRealTime();
BENCHMARK(BM_FunctionBodyHostedCallersInTurn)->Arg(3)->Arg(8)->ArgName("callers")->UseRealTime();
BENCHMARK(BM_FunctionBodyHosted)->UseRealTime();
BENCHMARK(BM_FunctionBodyPoolOnly)->UseRealTime();
BENCHMARK(BM_ArvaneCallInProcess)->UseRealTime();
BENCHMARK(BM_ArvaneCallHosted)->UseRealTime();
BENCHMARK(BM_StrictInProcess)->UseRealTime();
BENCHMARK(BM_StrictHosted)->UseRealTime();

}  // namespace
