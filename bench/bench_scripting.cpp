// The script engine: a function body evaluated through the engine (queue,
// worker, sandboxed compile, JSON in and out), one call at a time and with
// many in flight, and a strict script asked for from a thread that may wait
// (run on it), handed to a worker, and run by the sandbox directly, beside a
// bare exec of the same code in the same interpreter (compiled each time,
// and compiled once), and the time from a tag change to the write its
// tag-change script makes.

#include <pybind11/embed.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "core/tags/EventBus.h"
#include "core/tags/InternalProvider.h"
#include "core/tags/TagManager.h"
#include "scripting/ArvaneModule.h"
#include "scripting/ScriptEngine.h"
#include "scripting/ScriptSandbox.h"
#include "scripting/ScriptServices.h"
#include "scripting/ScriptThreadState.h"
#include "scripting/ScriptWatchdog.h"
#include "scripting/StrictScript.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"

namespace {

using namespace arvane;
namespace py = pybind11;

struct Gateway {
    std::filesystem::path dir;
    std::unique_ptr<core::TagManager> tags;
    services::TagAccessPolicy policy;
    services::IdempotencyStore idempotency;
    std::unique_ptr<services::TagService> tagService;
    std::unique_ptr<scripting::ScriptEngine> engine;
    std::uint64_t subscription = 0;

    explicit Gateway(std::vector<core::ScriptDefinition> scripts = {}, unsigned workers = 4) {
        spdlog::set_level(spdlog::level::warn);
        std::string pattern = (std::filesystem::temp_directory_path() / "kordo-bench-scripting-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        auto bus = std::make_unique<core::EventBus>();
        auto provider = std::make_unique<core::InternalProvider>("DEFAULT", (dir / "arvane_memory.db").string());
        core::EventBus* raw = bus.get();
        provider->setChangeListener([raw](const core::TagChangeEvent& e) { raw->publish(e); });
        tags = std::make_unique<core::TagManager>(std::move(provider), std::move(bus));
        const core::TagSample zero{std::int32_t{0}, core::TagQuality::Good, 1};
        tags->registerTagInProvider("DEFAULT", "In", zero, false, "");
        tags->registerTagInProvider("DEFAULT", "Out", zero, false, "");
        // Scripts reach the tags through the tag service, as in the gateway.
        tagService = std::make_unique<services::TagService>(
            services::TagServiceDeps{tags.get(), nullptr, nullptr, nullptr, {}}, policy, idempotency);
        engine = std::make_unique<scripting::ScriptEngine>(tags.get(), dir);
        engine->services().setTagService(tagService.get());
        engine->setWorkerCount(workers);
        engine->loadScripts(scripts);
        subscription = tags->subscribeToAll([this](const core::TagChangeEvent& e) { engine->onTagChange(e); });
        engine->start();
    }
    ~Gateway() {
        // No script may write (and so publish) once the subscription is gone.
        engine->stop();
        tags->unsubscribe(subscription);
        engine.reset();
        tags.reset();
        std::filesystem::remove_all(dir);
    }
};

const char* const kBody = "return value + 1";

// Bare exec runs of the same body per second, the source compiled again for
// every run, measured once in this run so the engine's figures can be shown
// beside it as a ratio. The engine keeps compiled code, so this baseline
// flatters it: the honest one is compiledExecPerSecond below.
double bareExecPerSecond() {
    static const double rate = [] {
        py::gil_scoped_acquire gil;
        const py::str source("def transform(value):\n    return value + 1\nr = transform(41)\n");
        const py::object builtins = py::module_::import("builtins");
        constexpr int kRuns = 20000;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRuns; ++i) {
            py::dict globals;
            globals["__builtins__"] = builtins;
            py::exec(source, globals);
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return kRuns / took.count();
    }();
    return rate;
}

// The same, with the body compiled once and only exec'd per run (fresh
// globals each time): what the engine does once it has kept a body's code.
double compiledExecPerSecond() {
    static const double rate = [] {
        py::gil_scoped_acquire gil;
        const py::object code = py::module_::import("builtins").attr("compile")(
            "def transform(value):\n    return value + 1\nr = transform(41)\n", "<bench>", "exec");
        const py::object builtins = py::module_::import("builtins");
        constexpr int kRuns = 50000;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRuns; ++i) {
            py::dict globals;
            globals["__builtins__"] = builtins;
            PyObject* result = PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr());
            if (result == nullptr) throw py::error_already_set();
            Py_DECREF(result);
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return kRuns / took.count();
    }();
    return rate;
}

const char* const kStrictCode = "import math\ndef handle(args, tools):\n    return math.floor(args['v']) + 1";

// One bare run of the strict benchmarks' own text, compiled once: fresh
// globals with the full builtins, the text exec'd, its handler called with
// the same arguments the strict runs read from their params (made afresh, as
// each strict run makes its own), and the globals cleared so that no cycle
// is left to the collector. No sandbox, no JSON either way, no watchdog, the
// interpreter lock held throughout: what the strict run is held to.
struct SameTextExec {
    py::object code;
    py::object builtins;
    py::object handleName;
    py::object key;

    SameTextExec()
        : code(py::module_::import("builtins").attr("compile")(kStrictCode, "<bench>", "exec")),
          builtins(py::module_::import("builtins")),
          handleName(py::str("handle")),
          key(py::str("v")) {}

    // The handler's answer, a new reference.
    PyObject* run() const {
        py::dict globals;
        globals["__builtins__"] = builtins;
        PyObject* done = PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr());
        if (done == nullptr) throw py::error_already_set();
        Py_DECREF(done);
        py::dict args;
        const py::float_ v(41.5);
        if (PyDict_SetItem(args.ptr(), key.ptr(), v.ptr()) != 0) throw py::error_already_set();
        PyObject* handler = PyDict_GetItemWithError(globals.ptr(), handleName.ptr());
        if (handler == nullptr) throw py::error_already_set();
        PyObject* arguments[] = {args.ptr(), Py_None};
        PyObject* answer = PyObject_Vectorcall(handler, arguments, 2, nullptr);
        globals.clear();
        if (answer == nullptr) throw py::error_already_set();
        return answer;
    }
};

double sameTextExecPerSecond() {
    static const double rate = [] {
        py::gil_scoped_acquire gil;
        const SameTextExec bare;
        constexpr int kRuns = 50000;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRuns; ++i) Py_DECREF(bare.run());
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return kRuns / took.count();
    }();
    return rate;
}

// The two bare runs the strict benchmarks are held to (the body compiled
// once, BM_BareExecCompiledOnce, and the strict text itself, SameTextExec),
// taken in turns with the benchmark's own calls: every kEvery calls the timer
// stops for a block of each. Both sides then meet the same moments of the
// machine's load, where the rates measured once before the benchmark
// (of_compiled_exec, of_same_text_exec, kept so earlier figures stay
// comparable) may meet a quieter or a busier moment than the calls do.
class BareTurns {
public:
    static constexpr std::int64_t kEvery = 4096;
    static constexpr int kBlock = 2048;

    BareTurns() {
        py::gil_scoped_acquire gil;
        compiled_ =
            py::module_::import("builtins")
                .attr("compile")("def transform(value):\n    return value + 1\nr = transform(41)\n", "<bench>", "exec");
        builtins_ = py::module_::import("builtins");
        same_.emplace();
    }
    ~BareTurns() {
        py::gil_scoped_acquire gil;
        compiled_ = py::object();
        builtins_ = py::object();
        same_.reset();
    }
    BareTurns(const BareTurns&) = delete;
    BareTurns& operator=(const BareTurns&) = delete;

    // After each call of the benchmark's loop.
    void after(benchmark::State& state) {
        if (++calls_ % kEvery != 0) return;
        state.PauseTiming();
        const auto paused = std::chrono::steady_clock::now();
        {
            py::gil_scoped_acquire gil;
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kBlock; ++i) {
                py::dict globals;
                globals["__builtins__"] = builtins_;
                PyObject* result = PyEval_EvalCode(compiled_.ptr(), globals.ptr(), globals.ptr());
                if (result == nullptr) throw py::error_already_set();
                Py_DECREF(result);
            }
            const auto between = std::chrono::steady_clock::now();
            for (int i = 0; i < kBlock; ++i) Py_DECREF(same_->run());
            const auto end = std::chrono::steady_clock::now();
            compiledSeconds_ += std::chrono::duration<double>(between - start).count();
            sameSeconds_ += std::chrono::duration<double>(end - between).count();
            bareRuns_ += kBlock;
        }
        pausedSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - paused).count();
        state.ResumeTiming();
    }

    // `start` moved on by the time the turns took: the calls' own time
    // then runs from it to now.
    std::chrono::steady_clock::time_point callsStart(std::chrono::steady_clock::time_point start) const {
        return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(pausedSeconds_));
    }

    // of_compiled_exec_in_turns and of_same_text_exec_in_turns: the calls'
    // rate over their own time beside each bare run's over its blocks.
    void report(benchmark::State& state, std::chrono::steady_clock::time_point start) const {
        if (bareRuns_ == 0) return;
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - callsStart(start)).count();
        const double rate = took > 0 ? static_cast<double>(state.iterations()) / took : 0;
        state.counters["of_compiled_exec_in_turns"] = rate / (static_cast<double>(bareRuns_) / compiledSeconds_);
        state.counters["of_same_text_exec_in_turns"] = rate / (static_cast<double>(bareRuns_) / sameSeconds_);
    }

private:
    py::object compiled_;
    py::object builtins_;
    std::optional<SameTextExec> same_;
    std::int64_t calls_ = 0;
    std::int64_t bareRuns_ = 0;
    double compiledSeconds_ = 0;
    double sameSeconds_ = 0;
    double pausedSeconds_ = 0;
};

// Sets calls/s and the share of both bare exec rates it reaches:
// of_compiled_exec beside the body compiled once (the baseline to hold the
// engine to), of_recompiling_exec beside the body compiled every run.
void reportBesideBareExec(benchmark::State& state, std::chrono::steady_clock::time_point start,
                          std::int64_t calls = 0) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (calls == 0) calls = static_cast<std::int64_t>(state.iterations());
    const double rate = took.count() > 0 ? static_cast<double>(calls) / took.count() : 0;
    state.counters["calls/s"] = rate;
    state.counters["of_recompiling_exec"] = rate / bareExecPerSecond();
    state.counters["of_compiled_exec"] = rate / compiledExecPerSecond();
}

// The same for the strict benchmarks, beside the bare run of their own text
// as well (of_same_text_exec), the baseline they are held to.
void reportStrictBesideBareExec(benchmark::State& state, std::chrono::steady_clock::time_point start) {
    reportBesideBareExec(state, start);
    state.counters["of_same_text_exec"] = state.counters["calls/s"] / sameTextExecPerSecond();
}

// One call at a time: each waits for its answer before the next is asked,
// so every call pays the hand-off to a worker and back.
void BM_EvaluateFunctionBody(benchmark::State& state) {
    Gateway gw;
    bareExecPerSecond();
    compiledExecPerSecond();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::promise<bool> answered;
        gw.engine->evaluateFunctionBody(kBody, "41", scripting::gatewayScriptCaller(), "bench",
                                        [&](std::string result, bool ok, std::string) {
                                            answered.set_value(ok && result == "42");
                                        });
        if (!answered.get_future().get()) {
            state.SkipWithError("wrong answer");
            return;
        }
    }
    reportBesideBareExec(state, start);
}
BENCHMARK(BM_EvaluateFunctionBody)->UseRealTime();

// Many calls in flight, as a screen full of bindings asks for them: the
// engine's throughput once the hand-offs overlap the runs.
void BM_EvaluateFunctionBodyInFlight(benchmark::State& state) {
    Gateway gw({}, static_cast<unsigned>(state.range(1)));
    bareExecPerSecond();
    compiledExecPerSecond();
    const int inFlight = static_cast<int>(state.range(0));
    constexpr int kBatch = 512;
    std::mutex mutex;
    std::condition_variable answered;
    std::int64_t calls = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int pending = 0;
        int asked = 0;
        bool wrong = false;
        std::unique_lock lock(mutex);
        while (asked < kBatch || pending > 0) {
            while (asked < kBatch && pending < inFlight) {
                ++pending;
                ++asked;
                lock.unlock();
                gw.engine->evaluateFunctionBody(kBody, "41", scripting::gatewayScriptCaller(), "bench",
                                                [&](std::string result, bool ok, std::string) {
                                                    std::lock_guard held(mutex);
                                                    if (!ok || result != "42") wrong = true;
                                                    --pending;
                                                    answered.notify_one();
                                                });
                lock.lock();
            }
            answered.wait(lock, [&] { return asked < kBatch ? pending < inFlight : pending == 0; });
        }
        if (wrong) {
            state.SkipWithError("wrong answer");
            return;
        }
        calls += kBatch;
    }
    reportBesideBareExec(state, start, calls);
}
BENCHMARK(BM_EvaluateFunctionBodyInFlight)->Args({16, 4})->Args({16, 1})->ArgNames({"in_flight", "workers"})->UseRealTime();

// A strict script with an import, as a user-tool handler runs: asked for
// from a thread that waits for its answer, as the AI work pools' threads do,
// so it runs on that thread. With `handedOver` the asking thread is one that
// says nothing (as the web server's loops), so the run goes through the
// engine's queue to a worker and back.
void evaluateStrict(benchmark::State& state, bool handedOver) {
    Gateway gw;
    const scripting::ThreadMayWaitScope mayWait(!handedOver);
    scripting::StrictOptions options;
    options.handler = "handle";
    const std::string code = kStrictCode;
    bareExecPerSecond();
    compiledExecPerSecond();
    sameTextExecPerSecond();
    BareTurns turns;
    // The caller's wait: a flag the answer sets, on whichever thread it
    // comes (a promise's first answer costs a futex wake, waiter or not).
    std::atomic<int> answer{0};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        answer.store(0, std::memory_order_relaxed);
        gw.engine->evaluateStrict(
            code, R"({"v": 41.5})", options,
            [&](std::string result, bool ok, std::string) {
                answer.store(ok && result == "42" ? 1 : 2, std::memory_order_release);
                answer.notify_one();
            },
            scripting::gatewayScriptCaller());
        int seen = 0;
        while ((seen = answer.load(std::memory_order_acquire)) == 0) answer.wait(0, std::memory_order_acquire);
        if (seen != 1) {
            state.SkipWithError("wrong answer");
            return;
        }
        turns.after(state);
    }
    reportStrictBesideBareExec(state, turns.callsStart(start));
    turns.report(state, start);
}
void BM_EvaluateStrict(benchmark::State& state) { evaluateStrict(state, false); }
BENCHMARK(BM_EvaluateStrict)->UseRealTime();
void BM_EvaluateStrictHandedOver(benchmark::State& state) { evaluateStrict(state, true); }
BENCHMARK(BM_EvaluateStrictHandedOver)->UseRealTime();

// The same strict run by the sandbox directly, without the engine: the
// sandbox's own cost beside the bare exec, the rest of BM_EvaluateStrict
// being the engine's checks and its answer.
void BM_StrictRunInPlace(benchmark::State& state) {
    Gateway gw;  // brings the interpreter up
    scripting::ScriptSandbox sandbox;
    scripting::ScriptWatchdog watchdog;
    watchdog.start();
    scripting::StrictOptions options;
    options.handler = "handle";
    const std::string code = kStrictCode;
    bareExecPerSecond();
    compiledExecPerSecond();
    sameTextExecPerSecond();
    BareTurns turns;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const scripting::StrictOutcome outcome =
            scripting::runStrictScript(sandbox, watchdog, code, R"({"v": 41.5})", options);
        if (!outcome.ok || outcome.result != "42") {
            state.SkipWithError("wrong answer");
            break;
        }
        turns.after(state);
    }
    reportStrictBesideBareExec(state, turns.callsStart(start));
    turns.report(state, start);
    {
        py::gil_scoped_acquire gil;
        sandbox.release();
    }
    watchdog.stop();
}
BENCHMARK(BM_StrictRunInPlace)->UseRealTime();

// Baseline: the same body compiled and run by plain exec, full builtins, on
// the calling thread, compiled again on every run (the old baseline, kept so
// earlier figures stay comparable).
void BM_BareExec(benchmark::State& state) {
    Gateway gw;  // brings the interpreter up
    py::gil_scoped_acquire gil;
    const py::str source("def transform(value):\n    return value + 1\nr = transform(41)\n");
    const py::object builtins = py::module_::import("builtins");
    for (auto _ : state) {
        py::dict globals;
        globals["__builtins__"] = builtins;
        py::exec(source, globals);
        benchmark::DoNotOptimize(globals["r"].ptr());
    }
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareExec)->UseRealTime();

// Baseline: the same body compiled once and only run per call (fresh globals
// each time), as the engine runs a body whose code it has kept.
void BM_BareExecCompiledOnce(benchmark::State& state) {
    Gateway gw;  // brings the interpreter up
    py::gil_scoped_acquire gil;
    const py::object code = py::module_::import("builtins").attr("compile")(
        "def transform(value):\n    return value + 1\nr = transform(41)\n", "<bench>", "exec");
    const py::object builtins = py::module_::import("builtins");
    for (auto _ : state) {
        py::dict globals;
        globals["__builtins__"] = builtins;
        PyObject* result = PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr());
        if (result == nullptr) throw py::error_already_set();
        Py_DECREF(result);
        benchmark::DoNotOptimize(globals["r"].ptr());
    }
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareExecCompiledOnce)->UseRealTime();

// Baseline: the strict benchmarks' own text compiled once, run bare with
// the same arguments (SameTextExec).
void BM_BareExecStrictTextCompiledOnce(benchmark::State& state) {
    Gateway gw;  // brings the interpreter up
    py::gil_scoped_acquire gil;
    const SameTextExec bare;
    for (auto _ : state) {
        PyObject* answer = bare.run();
        benchmark::DoNotOptimize(answer);
        Py_DECREF(answer);
    }
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareExecStrictTextCompiledOnce)->UseRealTime();

// A write of In to the write of Out by the tag-change script on In: the
// latency from a tag change to its script's start, plus one tag write.
void BM_TagChangeToScriptWrite(benchmark::State& state) {
    core::ScriptDefinition echo;
    echo.name = "echo";
    echo.trigger = core::ScriptTrigger::TagChange;
    echo.triggerTag = "[DEFAULT]In";
    echo.source = "arvane.write_tag('[DEFAULT]Out', new_value)\n";
    Gateway gw({echo});
    std::mutex mutex;
    std::condition_variable seen;
    std::int32_t last = 0;
    gw.tags->subscribe("[DEFAULT]Out", [&](const core::TagChangeEvent& e) {
        std::lock_guard lock(mutex);
        last = std::get<std::int32_t>(e.value);
        seen.notify_all();
    });
    std::int32_t v = 0;
    for (auto _ : state) {
        ++v;
        gw.tags->writeTag("[DEFAULT]In", core::TagSample{v, core::TagQuality::Good, 1});
        std::unique_lock lock(mutex);
        if (!seen.wait_for(lock, std::chrono::seconds(5), [&] { return last == v; })) {
            state.SkipWithError("the script did not answer");
            return;
        }
    }
}
BENCHMARK(BM_TagChangeToScriptWrite)->UseRealTime();

}  // namespace
