#include <pybind11/embed.h>
#include <pybind11/eval.h>

#include "scripting/ScriptEngine.h"
#include "scripting/ScriptHttp.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/base/ValueJson.h"
#include "core/tags/TagChangeEvent.h"
#include "core/tags/TagPath.h"
#include "scripting/ArvaneModule.h"
#include "scripting/CompiledBodies.h"
#include "scripting/EmbeddedPython.h"
#include "scripting/ProjectScriptCalls.h"
#include "scripting/PythonInterpreter.h"
#include "scripting/RunDeadline.h"
#include "scripting/ScriptHost.h"
#include "scripting/ScriptHostProtocol.h"
#include "scripting/ScriptHostPython.h"
#include "scripting/ScriptSandbox.h"
#include "scripting/ScriptThreadState.h"
#include "scripting/ScriptValueText.h"
#include "scripting/ScriptWatchdog.h"
#include "scripting/StrictScript.h"
#include "security/SecretRedaction.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace arvane::scripting {

namespace {

using Clock = std::chrono::steady_clock;
using core::ScriptTrigger;
using security::redactSecrets;

enum class RunKind { TagChange, Timer, Lifecycle };

struct TagTrigger {
    std::string path;
    core::TagValue value;
    core::TagQuality quality = core::TagQuality::Bad;
    std::optional<core::TagValue> previous;
};

struct QueuedRun {
    RunKind kind = RunKind::Lifecycle;
    bool missedEvents = false;
    std::function<void(bool)> work;
};

struct RunQueue {
    std::deque<QueuedRun> runs;
    std::int32_t droppedChanges = 0;
    bool busyWarned = false;
};

struct LoadedScript {
    core::ScriptDefinition def;
    py::object code;
    py::object globals;
    std::optional<fs::file_time_type> sourceTime;
    std::int32_t generation = 0;
    // Names this definition to the gateway scripts' host, which keeps the
    // module state of each until the number changes.
    std::uint64_t instance = 0;
};

struct ScriptState {
    std::mutex runLock;
};

// A project script's module as run in this process, for the callers that run
// here: kept while its text and level stay.
struct MaterializedProjectScript {
    std::string body;
    SandboxLevel level = SandboxLevel::Standard;
    py::object globals;
};

struct Timer {
    std::chrono::milliseconds interval;
    Clock::time_point due;
};

constexpr std::size_t kMaxWaitingChanges = 5;
constexpr auto kShutdownDrainLimit = std::chrono::seconds(30);
constexpr auto kWorkerJoinLimit = std::chrono::seconds(10);
constexpr const char* kStrictFailureText = "Strict script failed";
constexpr std::int64_t kEvaluationLimitMs = 5000;
constexpr unsigned kGatewayScriptHosts = 8;

// The owners of the code the hosts run. The project's own code (bindings,
// component and event scripts, project functions, transforms) is written by
// those who may edit the project; reports and alarm pipelines by their own
// editors; text that is only compiled never runs.
constexpr const char* kProjectCode = "project";
constexpr const char* kReportCode = "report";
constexpr const char* kAlarmPipelineCode = "alarm pipeline";
constexpr const char* kCompileOnly = "compile only";

// A strict script carries no author, and what it may ask of the gateway
// (its facade) comes with the text, not with the caller: each text and
// facade owns its hosts.
std::string strictCodeOwner(const HostRunRequest& request) {
    std::string owner = "strict\n";
    owner += request.exposeModule ? "module\n" : "\n";
    owner += request.facade ? "facade\n" : "\n";
    for (const auto& method : request.facadeMethods) owner += std::to_string(method.size()) + ':' + method;
    owner += '\n' + std::to_string(request.handler.size()) + ':' + request.handler + '\n' + request.code;
    return owner;
}

std::string timeoutText(std::int64_t limitMs) {
    return "Timeout: script exceeded " + std::to_string(limitMs) + " ms and was interrupted";
}

// The text of the Python error being handled: the evaluation time-out when the
// watchdog ended the run, otherwise the formatted exception (possibly empty).
std::string evaluationErrorText(py::error_already_set& e) {
    e.restore();
    if (PyErr_ExceptionMatches(PyExc_SystemExit) != 0) {
        PyErr_Clear();
        return timeoutText(kEvaluationLimitMs);
    }
    return formatPythonError();
}

const char* scriptQualityText(core::TagQuality quality) {
    switch (quality) {
        case core::TagQuality::Good: return "Good";
        case core::TagQuality::Uncertain: return "Uncertain";
        case core::TagQuality::Stale: return "Stale";
        default: return "Bad";
    }
}

py::object pythonValue(const core::TagValue& value) {
    return std::visit(
        [](const auto& v) -> py::object {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                return py::bool_(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                PyObject* text = PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "strict");
                if (text == nullptr) {
                    PyErr_Clear();
                    return py::none();
                }
                return py::reinterpret_steal<py::object>(text);
            } else if constexpr (std::is_floating_point_v<T>) {
                return py::float_(static_cast<double>(v));
            } else {
                return py::int_(v);
            }
        },
        value);
}

void releaseAttached(std::vector<py::object>& objects) {
    const bool any = std::any_of(objects.begin(), objects.end(), [](const py::object& o) { return bool(o); });
    if (!any) {
        objects.clear();
        return;
    }
    py::gil_scoped_acquire gil;
    objects.clear();
}

struct StartupLatch {
    std::mutex mutex;
    std::condition_variable signal;
    unsigned count = 0;
};

// What a run in this process came to.
struct EvaluationRun {
    bool ok = false;
    std::string result;
    std::string error;
    // The run has told of its failure itself (or there is nothing to tell).
    bool told = false;
    // Whether the failure goes to the script error status as well.
    bool report = true;
};

// One evaluate* call: the parts that differ between them. The runner does
// the rest the same way for each.
struct Evaluation {
    // The result text of a run that failed or was refused.
    std::string fallback = "null";
    // The run in a script host at the given level, and for a strict script
    // the options its facade calls are checked against.
    std::function<HostRunRequest(SandboxLevel)> hosted;
    std::shared_ptr<const StrictOptions> strict;
    // The level a host would run it at; hosts run it only when the caller's
    // rules ask for one at that level.
    std::function<SandboxLevel()> level;
    // The run in this process. With a watchdog name it runs under the
    // interpreter lock and the watchdog's deadline; without one it brings
    // its own (strict scripts).
    const char* watchdogName = nullptr;
    std::string label;
    std::function<void(EvaluationRun&, SandboxLevel)> inProcess;
    // How a failure is told: the log line's level and text, and the source
    // named in the script error status (none: not reported).
    spdlog::level::level_enum failureLevel = spdlog::level::warn;
    const char* failureText = "";
    const char* reportedAs = nullptr;
    // The caller's own thread may run it when that thread may wait for it
    // (strict runs, whose callers wait for the answer).
    bool onCallerThread = false;
};

// A thread that runs script work itself keeps its interpreter state for its
// whole life, as the workers do: made and dropped around every run, it costs
// an allocation and an unmap of its frame stack each time. Dropped attached
// as the thread ends, so no stale state keeps the thread's number (which the
// watchdog interrupts by) once the system gives it to a new thread.
class KeptThreadState final {
public:
    KeptThreadState() : gil_(PyGILState_Ensure()), detached_(PyEval_SaveThread()) {}
    ~KeptThreadState() {
        PyEval_RestoreThread(detached_);
        PyGILState_Release(gil_);
    }
    KeptThreadState(const KeptThreadState&) = delete;
    KeptThreadState& operator=(const KeptThreadState&) = delete;

private:
    PyGILState_STATE gil_;
    PyThreadState* detached_;
};

void keepThreadState() { thread_local const KeptThreadState kept; }

}  // namespace

struct ScriptEngine::Impl {
    Impl(core::TagManager* tagManager, fs::path root)
        : tags(tagManager), projectRoot(std::move(root)), moduleServices(tagManager) {}

    core::TagManager* tags;
    fs::path projectRoot;
    ScriptServices moduleServices;

    std::shared_mutex scriptsLock;
    std::unordered_map<std::string, LoadedScript> scripts;
    std::unordered_map<std::string, std::shared_ptr<ScriptState>> states;

    // Kept across restarts. Nothing of a project script runs when it is
    // loaded: its module's top level runs where a caller first uses it (in
    // the caller's own host, or here for a caller that runs here).
    std::shared_mutex projectLock;
    std::vector<core::ProjectScript> projectScripts;
    std::uint64_t projectGeneration = 0;
    std::unordered_map<std::string, MaterializedProjectScript> materialized;

    std::mutex runQueueMutex;
    std::unordered_map<std::string, RunQueue> runQueues;

    std::mutex triggerMutex;
    std::unordered_map<std::string, std::vector<std::string>> triggerIndex;
    std::unordered_map<std::string, core::TagValue> lastValues;

    std::mutex jobMutex;
    std::deque<std::function<void()>> jobs;
    std::condition_variable workerSignal;
    // Jobs queued, readable without the lock by the worker that waits for
    // the next one awake (at most one at a time, the flag says which).
    std::atomic<std::size_t> queuedJobs{0};
    std::atomic<bool> workerAwake{false};
    // Workers inside a job (counted up under jobMutex as a job is taken,
    // down when it ends), and jobs taken from the queue so far (under
    // jobMutex). While some worker is busy, a job is left for it to take
    // when its job ends instead of waking another: two workers taking turns
    // for the interpreter lock cost a thread wake-up a job. The
    // scheduler looks every kDispatchTick while workers are busy and wakes
    // one more when queued jobs were not touched for a whole tick, so a job
    // behind a long or waiting one is held up a tick or two at most.
    std::atomic<unsigned> busyWorkers{0};
    unsigned workerCountStarted = 0;
    std::uint64_t takenJobs = 0;
    bool dispatchTicking = false;
    // Jobs the scheduler let a worker take beside busy ones.
    unsigned dispatchGrants = 0;
    std::condition_variable schedulerSignal;
    bool schedulerWake = false;
    std::unordered_map<std::string, Timer> timers;

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> threads;
    std::mutex exitMutex;
    std::condition_variable exitSignal;
    unsigned workerCount = 0;

    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> shutdownStarted{false};
    std::atomic<bool> shutdownGate{false};
    std::atomic<std::int32_t> refusedJobs{0};
    std::atomic<std::int32_t> shutdownInFlight{0};
    std::mutex drainMutex;
    std::condition_variable drainSignal;

    ScriptSandbox sandbox;
    ScriptWatchdog watchdog;
    py::object runnerCode;  // the function-body runner's namespace
    CompiledBodies bodies;  // function bodies' code, per body text

    std::unique_ptr<ScriptHostPool> hosts;
    // Numbers each installed definition for the gateway scripts' hosts.
    std::atomic<std::uint64_t> nextScriptInstance{1};
    // Long-lived hosts of the gateway's own for its named scripts: each
    // script always runs in the same one, where its module state lives
    // between runs. Scripts take them in turn as they first run, so up to
    // kGatewayScriptHosts scripts never wait for each other; a host starts
    // when its first script does.
    std::vector<std::unique_ptr<ScriptHostPool>> gatewayHosts;
    std::mutex gatewayHostsMutex;
    std::unordered_map<std::string, std::size_t> gatewayHostOf;
    ScriptHostPool& gatewayHostFor(const std::string& name);
    void runScriptHosted(const std::string& name, LoadedScript& script, const TagTrigger* trigger, bool missedEvents,
                         SandboxLevel level);
    std::string scriptSource(const LoadedScript& script);
    py::object hostDispatch;  // answers the calls hosted scripts make
    bool hostedFor(const services::Caller& caller, SandboxLevel effective) const;
    // `strict`: the strict run's options, whose facade answers the facade
    // calls and which say whether the module may be called at all.
    HostRunOutcome runHosted(HostRunRequest request, const StrictOptions* strict = nullptr);
    // The answer of a run `send` already handed to its host.
    HostRunOutcome finishHosted(std::shared_ptr<ScriptHostPool::SentRun> sent, const HostRunRequest& request,
                                const StrictOptions* strict);
    HostCallHandler hostCallHandler(SandboxLevel level, const StrictOptions* strict);
    std::string answerHostCall(const std::string& name, const std::string& arguments, SandboxLevel level);
    std::string projectSourceReply(const std::string& arguments, SandboxLevel level);

    std::mutex hostMutex;
    std::function<void(const std::string&, const std::string&)> host;

    // Audit rows of the engine's own, held until an audit logger exists.
    std::mutex auditMutex;
    std::deque<std::pair<std::string, std::string>> pendingAudits;
    void flushPendingAudits();

    void postUserWork(services::Caller caller, std::function<void()> work);
    void postSystemWork(std::function<void()> work) { postUserWork(gatewayScriptCaller(), std::move(work)); }
    void submitRun(const std::string& name, QueuedRun run);
    void runNextQueued(const std::string& name);
    void runScript(const std::string& name, const TagTrigger* trigger, bool missedEvents);
    void noteRefusedWork();
    void reportScriptError(const std::string& source, const std::string& message);
    // Refused while the engine does not run or the gateway stops; otherwise
    // runs on the caller's work queue, in a script host when the caller's
    // level asks for one, else in this process. `done` runs once.
    void evaluate(services::Caller caller, Evaluation evaluation, EvaluationCallback done);
    // The run and its answer, on a worker or on the caller's thread; `sent`
    // is a run already handed to its host.
    void finishEvaluation(Evaluation& e, EvaluationCallback& done, std::shared_ptr<ScriptHostPool::SentRun> sent,
                          const HostRunRequest* sentRequest);
    // Whether this thread may run an evaluation itself: it may wait, and it
    // is not inside a script run of its own (a facade call of a strict run
    // that asks for another one hands that one to a worker).
    static bool callerThreadMayRun();
    // Runs `run(done)` on this thread for `caller`, counted for stop().
    // The caller is the asking call's own and outlives the run.
    template <typename Run>
    void onCallerThread(const services::Caller& caller, EvaluationCallback& done, const char* fallback, Run&& run);
    void evaluateOnCallerThread(const services::Caller& caller, Evaluation& e, EvaluationCallback& done);
    // A strict run in this process from a caller's thread, without the
    // evaluation's parts a worker or a host needs.
    void runStrictHere(const services::Caller& caller, const std::string& code, const std::string& paramsJson,
                       const StrictOptions& options, EvaluationCallback& done);
    // A hosted run whose caller has a host idle for it now is handed to that
    // host from the asking thread (`request` is what was sent); none when it
    // is not hosted or no host is idle.
    std::shared_ptr<ScriptHostPool::SentRun> sendToIdleHost(const services::Caller& caller, Evaluation& e,
                                                            HostRunRequest& request);
    // Runs going on callers' threads; stop() waits for them as for the
    // workers, the watchdog still on.
    std::atomic<unsigned> callerRuns{0};
    void detachScript(const std::string& name, std::vector<py::object>& graveyard);
    // With scriptsLock held exclusively. `wasEnabled`: the name was loaded
    // and enabled before; a startup script that was not is run at once
    // (its name added to `runNow`) while the engine runs.
    void installScript(const core::ScriptDefinition& def, std::vector<std::string>& runNow, bool wasEnabled);
    void runLifecycle(const std::vector<std::string>& names);
    void syncScripts(const std::vector<core::ScriptDefinition>& definitions);
    void stopSyncThread();

    // Saved scripts wait here for the sync thread; only the newest list
    // waiting is ever applied.
    std::mutex syncMutex;
    std::condition_variable syncSignal;
    std::optional<std::vector<core::ScriptDefinition>> pendingSync;
    // The running sync thread's own stop flag: a thread asked to stop ends
    // even when a request has meanwhile started its successor.
    std::shared_ptr<bool> syncStop;
    std::thread syncThread;
    void workerLoop();
    void schedulerLoop();
    void startThread(std::function<void()> body, const std::shared_ptr<StartupLatch>& latch);
    void joinWorkers();

    // Compiles each project script (in a host when there are hosts) to tell
    // its author at once whether it loads; runs none of it. Detached.
    void checkProjectScripts();
    std::string checkProjectScript(const core::ProjectScript& script, SandboxLevel level);
    // Attached.
    void dropProjectScripts(std::vector<py::object>& graveyard);
    void compileScript(LoadedScript& script, std::string& error);
    py::dict freshGlobals();
    py::dict runnerNamespace();
    std::optional<std::string> runFunctionBody(const std::string& code, const py::object& value, py::object& result);
};

// ---- construction and configuration ---------------------------------------

ScriptEngine::ScriptEngine(core::TagManager* tags, fs::path projectRoot)
    : impl_(std::make_unique<Impl>(tags, std::move(projectRoot))) {}

ScriptEngine::~ScriptEngine() {
    impl_->stopSyncThread();
    stop();
    std::vector<py::object> graveyard;
    {
        std::unique_lock lock(impl_->scriptsLock);
        for (auto& [name, script] : impl_->scripts) {
            graveyard.push_back(std::move(script.code));
            graveyard.push_back(std::move(script.globals));
        }
        impl_->scripts.clear();
    }
    graveyard.push_back(std::move(impl_->runnerCode));
    graveyard.push_back(std::move(impl_->hostDispatch));
    impl_->bodies.drainInto(graveyard);
    releaseAttached(graveyard);
    if (Py_IsInitialized() != 0) {
        py::gil_scoped_acquire gil;
        impl_->sandbox.release();
    }
}

void ScriptEngine::setSandboxEnabled(bool enabled) { impl_->sandbox.setEnabled(enabled); }

void ScriptEngine::setLegacyImports(bool legacy) {
    if (!impl_->sandbox.setLegacyImports(legacy)) return;
    if (legacy) {
        spdlog::warn(
            "[ScriptEngine] scriptSandbox.legacyImports=true: gateway scripts get ONLY the old import blocklist (no "
            "AST check, no host-action gate). Use it only until the script that needs it is fixed (ADR-160 N7).");
    } else {
        spdlog::info("[ScriptEngine] scriptSandbox.legacyImports=false: the full script sandbox applies again.");
    }
    {
        std::lock_guard lock(impl_->auditMutex);
        impl_->pendingAudits.emplace_back("SCRIPT_SANDBOX_LEGACY_IMPORTS", legacy ? "enabled" : "disabled");
    }
    impl_->flushPendingAudits();
}

void ScriptEngine::Impl::flushPendingAudits() {
    while (true) {
        std::pair<std::string, std::string> event;
        {
            std::lock_guard lock(auditMutex);
            if (pendingAudits.empty()) return;
            event = std::move(pendingAudits.front());
            pendingAudits.pop_front();
        }
        if (moduleServices.auditAsGateway(event.first, event.second)) continue;
        // No logger yet: the event waits, still ahead of later ones.
        std::lock_guard lock(auditMutex);
        pendingAudits.push_front(std::move(event));
        return;
    }
}

void ScriptEngine::setHostCallback(std::function<void(const std::string&, const std::string&)> callback) {
    std::lock_guard lock(impl_->hostMutex);
    impl_->host = std::move(callback);
}

void ScriptEngine::setWorkerCount(unsigned count) { impl_->workerCount = count; }

void ScriptEngine::setScriptHosts(ScriptHostOptions options) {
    if (options.executable.empty()) {
        impl_->hosts.reset();
        impl_->gatewayHosts.clear();
        return;
    }
    ScriptHostOptions own = options;
    own.size = 1;
    own.forkFromTemplate = false;
    impl_->gatewayHosts.clear();
    for (unsigned i = 0; i < kGatewayScriptHosts; ++i)
        impl_->gatewayHosts.push_back(std::make_unique<ScriptHostPool>(own));
    impl_->hosts = std::make_unique<ScriptHostPool>(std::move(options));
}

std::vector<int> ScriptEngine::scriptHostPids() const {
    return impl_->hosts ? impl_->hosts->hostPids() : std::vector<int>{};
}

// Only the gateway's own work and an Admin at a level that gives up the
// sandbox anyway keep running in this process.
bool ScriptEngine::Impl::hostedFor(const services::Caller& caller, SandboxLevel effective) const {
    if (!hosts) return false;
    const bool trusted = caller.gateway || (caller.signedIn && caller.identity.role == "Admin");
    return !(trusted && (effective == SandboxLevel::Legacy || effective == SandboxLevel::None));
}

HostRunOutcome ScriptEngine::Impl::runHosted(HostRunRequest request, const StrictOptions* strict) {
    request.caller = currentCaller();
    // The module functions a hosted script calls see the run as one of theirs.
    const RunContextScope context(ScriptRunContext{true, "", request.label, std::make_shared<WatchdogPause>()});
    // The SQL it asks for ends when the run does.
    const RunDeadlineScope deadline(RunClock::now() +
                                    std::chrono::milliseconds(std::min<std::int64_t>(request.limitMs, 86400000)));
    return hosts->run(request, hostCallHandler(request.level, strict));
}

HostRunOutcome ScriptEngine::Impl::finishHosted(std::shared_ptr<ScriptHostPool::SentRun> sent,
                                                const HostRunRequest& request, const StrictOptions* strict) {
    const RunContextScope context(ScriptRunContext{true, "", request.label, std::make_shared<WatchdogPause>()});
    const RunDeadlineScope deadline(RunClock::now() +
                                    std::chrono::milliseconds(std::min<std::int64_t>(request.limitMs, 86400000)));
    return hosts->finish(std::move(sent), hostCallHandler(request.level, strict));
}

HostCallHandler ScriptEngine::Impl::hostCallHandler(SandboxLevel level, const StrictOptions* strict) {
    return [this, level, strict](const std::string& name, const std::string& arguments) {
        if (strict == nullptr) return answerHostCall(name, arguments, level);
        // The host is not trusted to keep to the facade it was given: only
        // the listed methods reach it, and the module only when exposed.
        const std::string_view prefix = kHostFacadeCallPrefix;
        if (name.starts_with(prefix)) {
            const std::string method = name.substr(prefix.size());
            const auto& listed = strict->facadeMethods;
            if (!strict->facade || std::find(listed.begin(), listed.end(), method) == listed.end()) {
                return facadeErrorReply("DENIED", "no such facade method");
            }
            try {
                return strict->facade(method, arguments);
            } catch (...) {
                return facadeErrorReply("FAILED", "the facade call failed");
            }
        }
        if (!strict->exposeModule) {
            const nlohmann::json refused = {
                {"error",
                 {{"type", "PermissionError"}, {"text", "the arvane module is not available to this script"}}}};
            return refused.dump();
        }
        return answerHostCall(name, arguments, SandboxLevel::Strict);
    };
}

namespace {

std::string hostErrorReply(const char* type, const std::string& text) {
    const nlohmann::json error = {{"error", {{"type", type}, {"text", text}}}};
    return error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// A hosted script calls a project function: the host gets the script's text
// and runs the function itself, so no project code a caller reaches runs in
// this process for it. Taken detached: project loading holds the lock while
// it waits for the interpreter.
std::string ScriptEngine::Impl::projectSourceReply(const std::string& arguments, SandboxLevel level) {
    if (level == SandboxLevel::Strict) {
        return hostErrorReply(
            "PermissionError",
            "project scripts (arvane.custom) are blocked by the Arvane script sandbox in strict mode");
    }
    const nlohmann::json parsed = nlohmann::json::parse(arguments, nullptr, false);
    if (!parsed.is_array() || parsed.empty() || !parsed[0].is_array() || parsed[0].empty() ||
        !parsed[0][0].is_string()) {
        return hostErrorReply("TypeError", "a project script is named by its text");
    }
    const std::string script = parsed[0][0].get<std::string>();
    std::shared_lock lock(projectLock);
    for (const auto& loaded : projectScripts) {
        if (loaded.name == script && !loaded.body.empty()) {
            const nlohmann::json reply = {{"ok", loaded.body}};
            return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    }
    return hostErrorReply("AttributeError", "Project script '" + script + "' not found");
}

std::string ScriptEngine::Impl::answerHostCall(const std::string& name, const std::string& arguments,
                                               SandboxLevel level) {
    if (name == "_project_source") return projectSourceReply(arguments, level);
    // The call hosted scripts make most, answered on this thread without the
    // interpreter's lock and its JSON round trip.
    if (name == "read_tag") {
        if (auto reply = readTagReplyWithoutInterpreter(arguments)) return std::move(*reply);
    }
    py::gil_scoped_acquire gil;
    try {
        if (!hostDispatch) {
            py::dict ns;
            ns["__builtins__"] = py::module_::import("builtins").attr("__dict__");
            ns["__name__"] = "arvane_host_calls";
            py::exec(py::str(std::string(hostCallDispatcherSource())), ns);
            if (!hostDispatch) hostDispatch = ns;
        }
        py::dict ns = py::reinterpret_borrow<py::dict>(hostDispatch);
        const SandboxLevelScope scope(level);
        return ns["dispatch"](name, arguments).cast<std::string>();
    } catch (py::error_already_set& e) {
        e.restore();
        const nlohmann::json error = {{"error", {{"type", "RuntimeError"}, {"text", formatPythonError()}}}};
        return error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

SandboxLevel ScriptEngine::effectiveSandboxLevel(SandboxLevel requested) const {
    return impl_->sandbox.effectiveLevel(requested);
}

bool ScriptEngine::isRunning() const { return impl_->running.load(); }

bool ScriptEngine::isAcceptingWork() const { return impl_->running.load() && !impl_->shutdownGate.load(); }

void ScriptEngine::Impl::noteRefusedWork() {
    if (refusedJobs.fetch_add(1) == 0) {
        spdlog::info("[ScriptEngine] Shutdown scripts are running: refusing other script work until the engine stops.");
    }
}

void ScriptEngine::Impl::reportScriptError(const std::string& source, const std::string& message) {
    std::function<void(const std::string&, const std::string&)> callback;
    {
        std::lock_guard lock(hostMutex);
        callback = host;
    }
    if (!callback) return;
    try {
        callback(source, message);
    } catch (...) {}
}

// ---- definitions -----------------------------------------------------------

void ScriptEngine::Impl::detachScript(const std::string& name, std::vector<py::object>& graveyard) {
    const auto it = scripts.find(name);
    if (it == scripts.end()) return;
    graveyard.push_back(std::move(it->second.code));
    graveyard.push_back(std::move(it->second.globals));
    {
        std::lock_guard lock(triggerMutex);
        for (auto entry = triggerIndex.begin(); entry != triggerIndex.end();) {
            auto& names = entry->second;
            names.erase(std::remove(names.begin(), names.end(), name), names.end());
            if (names.empty()) {
                lastValues.erase(entry->first);
                entry = triggerIndex.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    {
        std::lock_guard lock(jobMutex);
        timers.erase(name);
        schedulerWake = true;
    }
    schedulerSignal.notify_all();
}

namespace {

core::ScriptDefinition normalised(core::ScriptDefinition def) {
    if (!def.triggerTag.empty()) def.triggerTag = core::normaliseTagPath(def.triggerTag);
    return def;
}

}  // namespace

void ScriptEngine::Impl::installScript(const core::ScriptDefinition& given, std::vector<std::string>& runNow,
                                       bool wasEnabled) {
    core::ScriptDefinition def = normalised(given);
    const std::string name = def.name;
    const bool enabled = def.enabled;
    const ScriptTrigger trigger = def.trigger;
    scripts[name] = LoadedScript{std::move(def), {}, {}, {}, sandbox.generation(), nextScriptInstance.fetch_add(1)};
    states.try_emplace(name, std::make_shared<ScriptState>());
    if (!enabled) {
        spdlog::info("[ScriptEngine] Loaded script '{}' (disabled)", name);
        return;
    }
    const LoadedScript& loaded = scripts[name];
    if (trigger == ScriptTrigger::TagChange && !loaded.def.triggerTag.empty()) {
        std::lock_guard lock(triggerMutex);
        auto& names = triggerIndex[loaded.def.triggerTag];
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    } else if (trigger == ScriptTrigger::Scheduled && loaded.def.intervalMs > 0) {
        const auto interval = std::chrono::milliseconds(loaded.def.intervalMs);
        {
            std::lock_guard lock(jobMutex);
            timers[name] = Timer{interval, Clock::now() + interval};
            schedulerWake = true;
        }
        schedulerSignal.notify_all();
    } else if (trigger == ScriptTrigger::Startup && running.load() && !wasEnabled) {
        runNow.push_back(name);
    }
    spdlog::info("[ScriptEngine] Loaded script '{}'", name);
}

void ScriptEngine::Impl::runLifecycle(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        submitRun(name, QueuedRun{RunKind::Lifecycle, false, [this, name](bool) { runScript(name, nullptr, false); }});
    }
}

void ScriptEngine::loadScripts(const std::vector<core::ScriptDefinition>& definitions) {
    Impl& d = *impl_;
    std::vector<py::object> graveyard;
    std::vector<std::string> runNow;
    {
        std::unique_lock lock(d.scriptsLock);
        for (const auto& def : definitions) {
            const auto it = d.scripts.find(def.name);
            const bool wasEnabled = it != d.scripts.end() && it->second.def.enabled;
            d.detachScript(def.name, graveyard);
            d.installScript(def, runNow, wasEnabled);
        }
    }
    releaseAttached(graveyard);
    d.runLifecycle(runNow);
}

void ScriptEngine::Impl::syncScripts(const std::vector<core::ScriptDefinition>& given) {
    std::vector<core::ScriptDefinition> definitions;
    definitions.reserve(given.size());
    for (const auto& def : given) definitions.push_back(normalised(def));
    {
        std::shared_lock lock(scriptsLock);
        std::unordered_map<std::string, bool> seen;
        bool same = true;
        for (const auto& def : definitions) {
            if (!seen.emplace(def.name, true).second) continue;
            const auto it = scripts.find(def.name);
            if (it == scripts.end() || !(it->second.def == def)) {
                same = false;
                break;
            }
        }
        if (same && seen.size() == scripts.size()) {
            spdlog::debug("[ScriptEngine] Scripts unchanged ({}); nothing to sync", seen.size());
            return;
        }
    }
    std::vector<py::object> graveyard;
    std::vector<std::string> runNow;
    std::size_t added = 0;
    std::size_t replaced = 0;
    std::size_t removed = 0;
    std::size_t unchanged = 0;
    {
        std::unique_lock lock(scriptsLock);
        std::unordered_map<std::string, const core::ScriptDefinition*> first;
        for (const auto& def : definitions) {
            if (!first.emplace(def.name, &def).second) {
                spdlog::warn("[ScriptEngine] Script '{}' is defined more than once; the first definition wins",
                             def.name);
            }
        }
        std::vector<std::string> gone;
        for (const auto& [name, script] : scripts) {
            if (first.count(name) == 0) gone.push_back(name);
        }
        for (const auto& name : gone) {
            detachScript(name, graveyard);
            scripts.erase(name);
            states.erase(name);
            spdlog::info("[ScriptEngine] Unloaded script '{}'", name);
            ++removed;
        }
        for (const auto& def : definitions) {
            if (first.at(def.name) != &def) continue;
            bool wasEnabled = false;
            if (const auto it = scripts.find(def.name); it != scripts.end()) {
                wasEnabled = it->second.def.enabled;
                if (it->second.def == def) {
                    ++unchanged;
                    continue;
                }
                detachScript(def.name, graveyard);
                ++replaced;
            } else {
                ++added;
            }
            installScript(def, runNow, wasEnabled);
        }
    }
    releaseAttached(graveyard);
    runLifecycle(runNow);
    spdlog::info("[ScriptEngine] Scripts synced: {} added, {} replaced, {} removed, {} unchanged", added, replaced,
                 removed, unchanged);
}

void ScriptEngine::Impl::stopSyncThread() {
    std::thread ending;
    {
        std::lock_guard lock(syncMutex);
        if (!syncThread.joinable()) return;
        *syncStop = true;
        if (pendingSync) {
            spdlog::info("[ScriptEngine] Engine stopping; a queued script sync was not applied");
            pendingSync.reset();
        }
        ending = std::move(syncThread);
    }
    syncSignal.notify_all();
    ending.join();
}

void ScriptEngine::Impl::dropProjectScripts(std::vector<py::object>& graveyard) {
    std::unique_lock lock(projectLock);
    for (auto& [name, script] : materialized) graveyard.push_back(std::move(script.globals));
    materialized.clear();
}

void ScriptEngine::setProjectScripts(const std::vector<core::ProjectScript>& scripts) {
    std::vector<py::object> graveyard;
    impl_->dropProjectScripts(graveyard);
    {
        std::unique_lock lock(impl_->projectLock);
        impl_->projectScripts = scripts;
        ++impl_->projectGeneration;
    }
    releaseAttached(graveyard);
    if (!isRunning()) {
        spdlog::info("[ScriptEngine] Queued {} project script(s); will check them in start().", scripts.size());
        return;
    }
    impl_->checkProjectScripts();
}

std::string ScriptEngine::Impl::checkProjectScript(const core::ProjectScript& script, SandboxLevel level) {
    if (hosts) {
        HostRunRequest request;
        request.syntax = true;
        request.sandboxChecks = true;
        request.functionBody = false;
        request.code = script.body;
        request.scriptFile = script.name;
        request.level = level;
        request.limitMs = kEvaluationLimitMs;
        request.label = "project script check";
        request.codeOwner = kCompileOnly;
        const HostRunOutcome outcome = runHosted(std::move(request));
        if (outcome.ok) return {};
        if (!outcome.hostLost && outcome.error.starts_with("the script could not run")) {
            // Not the text's fault: its callers' hosts compile it again.
            spdlog::warn("[ScriptEngine] Project script '{}' could not be checked: {}", script.name,
                         redactSecrets(outcome.error));
            return {};
        }
        return outcome.error.empty() ? std::string("Script error") : outcome.error;
    }
    // Without hosts every script runs in this process anyway.
    py::gil_scoped_acquire gil;
    try {
        sandbox.compileForLevel(script.body, script.name, level);
        return {};
    } catch (py::error_already_set& e) {
        e.restore();
        const std::string text = formatPythonError();
        return text.empty() ? std::string("Script error") : text;
    }
}

void ScriptEngine::Impl::checkProjectScripts() {
    postSystemWork([this] {
        std::vector<core::ProjectScript> list;
        std::uint64_t generation = 0;
        {
            std::shared_lock lock(projectLock);
            list = projectScripts;
            generation = projectGeneration;
        }
        const SandboxLevel level = sandbox.effectiveLevel(SandboxLevel::Standard);
        std::size_t loaded = 0;
        for (const auto& script : list) {
            if (script.name.empty() || script.body.empty()) {
                spdlog::warn("[ScriptEngine] Skipping project script '{}': empty name or body", script.name);
                continue;
            }
            const std::string error = checkProjectScript(script, level);
            {
                std::shared_lock lock(projectLock);
                if (generation != projectGeneration) return;  // replaced meanwhile; the newer set is checked
            }
            if (!error.empty()) {
                spdlog::error("[ScriptEngine] Project script '{}' compilation failed: {}", script.name,
                              redactSecrets(error));
                continue;
            }
            ++loaded;
            spdlog::info("[ScriptEngine] Project script '{}' loaded", script.name);
        }
        if (!list.empty()) spdlog::info("[ScriptEngine] {} project script(s) loaded", loaded);
    });
}

namespace {

[[noreturn]] void raiseProjectScriptMissing(const std::string& script) {
    PyErr_Format(PyExc_AttributeError, "Project script '%s' not found", script.c_str());
    throw py::error_already_set();
}

}  // namespace

// For the callers that run in this process: the module's top level runs at
// the first call, inside the caller's run and under its watchdog.
py::object projectModule(ScriptEngine::Impl& d, const std::string& script) {
    const SandboxLevel level = d.sandbox.effectiveLevel(SandboxLevel::Standard);
    std::optional<std::string> body;
    py::object globals;
    {
        py::gil_scoped_release released;
        std::shared_lock lock(d.projectLock);
        for (const auto& loaded : d.projectScripts) {
            if (loaded.name == script && !loaded.body.empty()) body = loaded.body;
        }
        py::gil_scoped_acquire attached;
        const auto it = d.materialized.find(script);
        if (body && it != d.materialized.end() && it->second.body == *body && it->second.level == level) {
            globals = it->second.globals;
        }
    }
    if (!body) raiseProjectScriptMissing(script);
    if (globals) return globals;
    py::object code;
    try {
        code = d.sandbox.compileForLevel(*body, script, level);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_SystemExit)) throw;
        e.restore();
        spdlog::error("[ScriptEngine] Project script '{}' compilation failed: {}", script,
                      redactSecrets(formatPythonError()));
        raiseProjectScriptMissing(script);
    }
    py::dict fresh;
    d.sandbox.installBuiltins(fresh, level);
    fresh["arvane"] = py::module_::import("arvane");
    fresh["__name__"] = script;
    {
        const SandboxLevelScope scope(level);
        PyObject* result = PyEval_EvalCode(code.ptr(), fresh.ptr(), fresh.ptr());
        if (result == nullptr) throw py::error_already_set();
        Py_DECREF(result);
    }
    // Made attached; only moved while detached, so no count changes there.
    MaterializedProjectScript entry{*body, level, fresh};
    std::vector<py::object> replaced;
    {
        py::gil_scoped_release released;
        std::unique_lock lock(d.projectLock);
        const bool current = std::any_of(d.projectScripts.begin(), d.projectScripts.end(),
                                         [&](const auto& p) { return p.name == script && p.body == *body; });
        if (current) {
            auto& slot = d.materialized[script];
            replaced.push_back(std::move(slot.globals));
            slot = std::move(entry);
        }
    }
    return fresh;
}

py::object callProjectFunction(ScriptEngine& engine, const std::string& script, const std::string& function,
                               const py::tuple& args, const py::dict& kwargs, bool publicOnly) {
    ScriptEngine::Impl& d = *engine.impl();
    const auto refuseNotPublic = [&] {
        PyErr_Format(PyExc_AttributeError, "'%s' is not a public function of project script '%s'", function.c_str(),
                     script.c_str());
        throw py::error_already_set();
    };
    if (publicOnly && (function.empty() || function.front() == '_')) refuseNotPublic();
    // A strict run never reaches a project script, so never runs its module.
    if (currentSandboxLevel() == SandboxLevel::Strict) {
        PyErr_SetString(PyExc_PermissionError,
                        "project scripts (arvane.custom) are blocked by the Arvane script sandbox in strict mode");
        throw py::error_already_set();
    }
    py::dict globals = py::reinterpret_borrow<py::dict>(projectModule(d, script));
    py::object callable;
    if (globals.contains(function)) callable = globals[py::str(function)];
    if (!callable) {
        PyErr_Format(PyExc_AttributeError, "Function '%s' not found in project script '%s'", function.c_str(),
                     script.c_str());
        throw py::error_already_set();
    }
    // Defined by the module itself: a function whose globals are the module's.
    if (publicOnly && (PyFunction_Check(callable.ptr()) == 0 || PyFunction_GetGlobals(callable.ptr()) != globals.ptr()))
        refuseNotPublic();
    if (PyCallable_Check(callable.ptr()) == 0) {
        PyErr_Format(PyExc_TypeError, "'%s' in project script '%s' is not callable", function.c_str(), script.c_str());
        throw py::error_already_set();
    }
    return callable(*args, **kwargs);
}

// A saved project must not wait for running scripts to let go of them: the
// sync thread applies the newest saved list, and a burst of saves costs one
// sync.
void ScriptEngine::requestSync(std::vector<core::ScriptDefinition> scripts) {
    Impl& d = *impl_;
    {
        std::lock_guard lock(d.syncMutex);
        d.pendingSync = std::move(scripts);
        if (!d.syncThread.joinable()) {
            auto stop = d.syncStop = std::make_shared<bool>(false);
            d.syncThread = std::thread([&d, stop] {
                std::unique_lock lock(d.syncMutex);
                while (!*stop) {
                    if (!d.pendingSync) {
                        d.syncSignal.wait(lock);
                        continue;
                    }
                    std::vector<core::ScriptDefinition> list = std::move(*d.pendingSync);
                    d.pendingSync.reset();
                    lock.unlock();
                    try {
                        d.syncScripts(list);
                    } catch (const std::exception& e) {
                        spdlog::error("[ScriptEngine] Applying saved scripts failed: {}", e.what());
                    }
                    list.clear();
                    lock.lock();
                }
            });
        }
    }
    d.syncSignal.notify_all();
}

// ---- work queue ------------------------------------------------------------

void ScriptEngine::postUserWork(services::Caller caller, std::function<void()> work) {
    impl_->postUserWork(std::move(caller), std::move(work));
}

void ScriptEngine::postSystemWork(std::function<void()> work) { impl_->postSystemWork(std::move(work)); }

ScriptServices& ScriptEngine::services() { return impl_->moduleServices; }

void ScriptEngine::Impl::postUserWork(services::Caller caller, std::function<void()> work) {
    auto job = [caller = std::move(caller), work = std::move(work)]() mutable {
        const CallerScope scope(std::move(caller));
        work();
    };
    bool wake = false;
    {
        std::lock_guard lock(jobMutex);
        jobs.emplace_back(std::move(job));
        queuedJobs.fetch_add(1, std::memory_order_release);
        // A worker waiting awake takes the lock and finds the job itself, and
        // a busy one takes it when its job ends; waking a sleeping one as
        // well would cost a system call and a context switch, and then the
        // turns for the interpreter lock.
        wake = !workerAwake.load(std::memory_order_acquire) && busyWorkers.load() == 0;
    }
    if (wake) workerSignal.notify_one();
}

namespace {

// How often the scheduler looks at the queue while workers are busy.
constexpr auto kDispatchTick = std::chrono::milliseconds(1);

// How long a worker that just finished a job stays awake for the next one.
// A caller that waits for each answer before asking again (a binding's
// evaluations, a tool loop) asks within a thread wake-up of the answer; a
// sleeping worker would add a second wake-up, tens of microseconds on a
// virtual machine's idle core, to every call.
constexpr auto kAwakeWait = std::chrono::microseconds(60);

// Set by a job that read the answer of a run its caller had already sent
// to a host. The next such run leaves the caller's thread for its host at
// once, and on a process held to two cores a worker waiting awake for it
// took one of them from the host and the caller, which then took turns on
// the other (a body's call 0.6x to 0.8x the time without the wait). With
// more cores than the call's threads it waits awake as after any job: a
// sleeping worker's wake-up does not pass while the host runs, on a quiet
// virtual machine whose idle cores are halted it takes 15 to 25 us, more
// than the host needs for a short body or to send an `arvane` call, and
// the host then waits for the worker.
thread_local bool tFinishedSentRun = false;

}  // namespace

void ScriptEngine::Impl::workerLoop() {
    while (true) {
        std::function<void()> job;
        // Only with a core to spare: on a machine whose cores are all taken
        // the thread that would bring the next job may be queued behind this one.
        const bool finishedSentRun = std::exchange(tFinishedSentRun, false);
        if ((!finishedSentRun || coresBesideCallThreads()) && queuedJobs.load(std::memory_order_acquire) == 0 &&
            coreToSpare() && !workerAwake.exchange(true)) {
            const auto until = Clock::now() + kAwakeWait;
            while (queuedJobs.load(std::memory_order_acquire) == 0 && running.load(std::memory_order_relaxed) &&
                   Clock::now() < until)
                std::this_thread::yield();
            workerAwake.store(false, std::memory_order_release);
        }
        bool tick = false;
        {
            std::unique_lock lock(jobMutex);
            // Beside a busy worker a job waits for it, or for the scheduler's
            // leave when that worker is held up.
            workerSignal.wait(lock, [this] {
                return !running.load() || (!jobs.empty() && (busyWorkers.load() == 0 || dispatchGrants > 0));
            });
            if (jobs.empty()) return;
            if (busyWorkers.load() > 0 && dispatchGrants > 0) --dispatchGrants;
            job = std::move(jobs.front());
            jobs.pop_front();
            queuedJobs.fetch_sub(1, std::memory_order_relaxed);
            busyWorkers.fetch_add(1);
            ++takenJobs;
            // Once stopping, every worker drains the queue.
            if (!jobs.empty() && !running.load()) workerSignal.notify_one();
            if (!dispatchTicking && running.load()) tick = dispatchTicking = true;
        }
        if (tick) schedulerSignal.notify_all();
        try {
            job();
        } catch (const std::exception& e) {
            spdlog::error("[ScriptEngine] A script job failed: {}", redactSecrets(e.what()));
        } catch (...) {
            spdlog::error("[ScriptEngine] A script job failed");
        }
        busyWorkers.fetch_sub(1);
    }
}

void ScriptEngine::Impl::schedulerLoop() {
    std::unique_lock lock(jobMutex);
    std::uint64_t takenAtTick = takenJobs;
    auto nextTick = Clock::now();
    while (running.load()) {
        auto wake = Clock::now() + std::chrono::seconds(1);
        for (const auto& [name, timer] : timers) wake = std::min(wake, timer.due);
        if (dispatchTicking) wake = std::min(wake, nextTick);
        const bool ticking = dispatchTicking;
        schedulerSignal.wait_until(lock, wake,
                                   [&] { return !running.load() || schedulerWake || (dispatchTicking && !ticking); });
        schedulerWake = false;
        if (!running.load()) return;
        const auto now = Clock::now();
        if (dispatchTicking && !ticking) {
            // Workers just became busy: the first look is a tick away.
            takenAtTick = takenJobs;
            nextTick = now + kDispatchTick;
        } else if (dispatchTicking && now >= nextTick) {
            // Jobs queued that no busy worker came back for during a whole
            // tick: the busy ones are held up, so another worker takes them.
            if (takenJobs != takenAtTick) dispatchGrants = 0;
            if (!jobs.empty() && takenJobs == takenAtTick && dispatchGrants < workerCountStarted) {
                ++dispatchGrants;
                workerSignal.notify_one();
            }
            takenAtTick = takenJobs;
            nextTick = now + kDispatchTick;
            dispatchTicking = busyWorkers.load() > 0 || !jobs.empty();
        }
        std::vector<std::string> due;
        for (auto& [name, timer] : timers) {
            if (timer.due > now) continue;
            due.push_back(name);
            timer.due += timer.interval;
            if (timer.due <= now) timer.due = now + timer.interval;
        }
        lock.unlock();
        for (const auto& name : due) {
            submitRun(name, QueuedRun{RunKind::Timer, false, [this, name](bool) { runScript(name, nullptr, false); }});
        }
        lock.lock();
    }
}

// ---- run queues ------------------------------------------------------------

void ScriptEngine::Impl::submitRun(const std::string& name, QueuedRun run) {
    bool created = false;
    {
        std::lock_guard lock(runQueueMutex);
        auto [it, inserted] = runQueues.try_emplace(name);
        created = inserted;
        RunQueue& queue = it->second;
        if (run.kind == RunKind::Timer) {
            const bool waiting = std::any_of(queue.runs.begin(), queue.runs.end(),
                                             [](const QueuedRun& r) { return r.kind == RunKind::Timer; });
            if (waiting) return;
        } else if (run.kind == RunKind::TagChange) {
            const auto waiting = static_cast<std::size_t>(std::count_if(
                queue.runs.begin(), queue.runs.end(), [](const QueuedRun& r) { return r.kind == RunKind::TagChange; }));
            if (waiting >= kMaxWaitingChanges) {
                const auto oldest = std::find_if(queue.runs.begin(), queue.runs.end(),
                                                 [](const QueuedRun& r) { return r.kind == RunKind::TagChange; });
                queue.runs.erase(oldest);
                ++queue.droppedChanges;
                const auto next = std::find_if(queue.runs.begin(), queue.runs.end(),
                                               [](const QueuedRun& r) { return r.kind == RunKind::TagChange; });
                if (next != queue.runs.end()) next->missedEvents = true;
                if (!queue.busyWarned) {
                    queue.busyWarned = true;
                    spdlog::warn(
                        "[ScriptEngine] Tag Change script '{}' is still busy with {} change(s) waiting: dropping the "
                        "oldest; its next run gets missed_events=True",
                        name, waiting);
                }
            }
        }
        queue.runs.push_back(std::move(run));
    }
    if (created) postSystemWork([this, name] { runNextQueued(name); });
}

void ScriptEngine::Impl::runNextQueued(const std::string& name) {
    QueuedRun run;
    {
        std::lock_guard lock(runQueueMutex);
        const auto it = runQueues.find(name);
        if (it == runQueues.end()) return;
        if (it->second.runs.empty()) {
            runQueues.erase(it);
            return;
        }
        run = std::move(it->second.runs.front());
        it->second.runs.pop_front();
        if (run.missedEvents) {
            const auto dropped = std::exchange(it->second.droppedChanges, 0);
            if (dropped != 0) {
                spdlog::debug("[ScriptEngine] Tag Change script '{}' skipped {} change(s) while busy", name, dropped);
            }
        }
    }
    if (run.work) {
        try {
            run.work(run.missedEvents);
        } catch (const std::exception& e) {
            spdlog::error("[ScriptEngine] Script '{}' run failed: {}", name, redactSecrets(e.what()));
        } catch (...) {
            spdlog::error("[ScriptEngine] Script '{}' run failed", name);
        }
    }
    {
        std::lock_guard lock(runQueueMutex);
        const auto it = runQueues.find(name);
        if (it == runQueues.end()) return;
        if (it->second.runs.empty()) {
            runQueues.erase(it);
            return;
        }
    }
    postSystemWork([this, name] { runNextQueued(name); });
}

void ScriptEngine::onTagChange(const core::TagChangeEvent& event) {
    // A command write has not stored its value yet; the stored change follows.
    if (event.commanded) return;
    Impl& d = *impl_;
    std::vector<std::string> names;
    std::optional<core::TagValue> previous;
    {
        std::lock_guard lock(d.triggerMutex);
        const auto it = d.triggerIndex.find(event.fullPath);
        if (it == d.triggerIndex.end() || it->second.empty()) return;
        names = it->second;
        auto [last, inserted] = d.lastValues.try_emplace(event.fullPath, event.value);
        if (!inserted) previous = std::exchange(last->second, event.value);
    }
    auto trigger = std::make_shared<const TagTrigger>(TagTrigger{event.fullPath, event.value, event.quality, previous});
    for (const auto& name : names) {
        d.submitRun(name, QueuedRun{RunKind::TagChange, false,
                                    [&d, name, trigger](bool missed) { d.runScript(name, trigger.get(), missed); }});
    }
}

// ---- running a gateway script ----------------------------------------------

std::string ScriptEngine::Impl::scriptSource(const LoadedScript& script) {
    std::string source = script.def.source;
    if (source.empty() && !script.def.scriptPath.empty()) {
        const fs::path path = projectRoot / script.def.scriptPath;
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) {
            spdlog::error("[ScriptEngine] Cannot open script: {}", path.string());
            return {};
        }
        char buffer[8192];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) source.append(buffer, n);
        std::fclose(file);
    }
    return source;
}

void ScriptEngine::Impl::compileScript(LoadedScript& script, std::string& error) {
    const std::string source = scriptSource(script);
    if (source.empty()) return;
    const std::string fileName = script.def.scriptPath.empty() ? script.def.name : script.def.scriptPath;
    try {
        script.code = sandbox.compileForLevel(source, fileName, sandbox.effectiveLevel(SandboxLevel::Standard));
    } catch (py::error_already_set& e) {
        e.restore();
        error = formatPythonError();
        spdlog::error("[ScriptEngine] Compilation failed for '{}': {}", script.def.name, redactSecrets(error));
    }
}

py::dict ScriptEngine::Impl::freshGlobals() {
    py::dict globals;
    installScriptGlobals(globals, sandbox, SandboxLevel::Standard);
    return globals;
}

void ScriptEngine::Impl::runScript(const std::string& name, const TagTrigger* trigger, bool missedEvents) {
    std::shared_lock scriptsHeld(scriptsLock);
    const auto it = scripts.find(name);
    if (it == scripts.end() || !it->second.def.enabled) return;
    LoadedScript& script = it->second;
    if (shutdownGate.load() && script.def.trigger != ScriptTrigger::Shutdown) {
        noteRefusedWork();
        return;
    }
    const auto state = states.find(name);
    if (state == states.end()) return;
    std::lock_guard runHeld(state->second->runLock);

    bool reload = false;
    bool edited = false;
    if (!script.def.scriptPath.empty()) {
        std::error_code ec;
        const fs::path path = projectRoot / script.def.scriptPath;
        if (fs::exists(path, ec)) {
            const auto written = fs::last_write_time(path, ec);
            if (!ec) {
                edited = script.sourceTime && *script.sourceTime < written;
                reload = script.code && edited;
                script.sourceTime = written;
            }
        }
    }

    if (const SandboxLevel level = sandbox.effectiveLevel(SandboxLevel::Standard);
        !gatewayHosts.empty() && level != SandboxLevel::Legacy && level != SandboxLevel::None) {
        if (edited) spdlog::info("[ScriptEngine] Hot-reloading script: {}", name);
        runScriptHosted(name, script, trigger, missedEvents, level);
        return;
    }
    auto pause = std::make_shared<WatchdogPause>();
    auto finished = watchdog.registerDeadline(name, script.def.timeoutMs, pause);
    const RunContextScope context(ScriptRunContext{true, name, "", pause});
    std::string compileError;
    std::string runError;
    {
        py::gil_scoped_acquire gil;
        const FinishedMark mark(finished);
        if (reload) {
            spdlog::info("[ScriptEngine] Hot-reloading script: {}", name);
            script.code = py::object();
        }
        if (script.generation != sandbox.generation()) {
            script.code = py::object();
            script.globals = py::object();
            script.generation = sandbox.generation();
        }
        try {
            if (!script.code) compileScript(script, compileError);
            if (script.code) {
                if (!script.globals) {
                    py::dict globals = freshGlobals();
                    globals["__name__"] = "__main__";
                    script.globals = globals;
                }
                py::dict globals = py::reinterpret_borrow<py::dict>(script.globals);
                if (trigger != nullptr) {
                    globals["event_tag"] = trigger->path;
                    globals["tag_path"] = trigger->path;
                    globals["new_value"] = pythonValue(trigger->value);
                    globals["old_value"] = trigger->previous ? pythonValue(*trigger->previous) : py::none();
                    globals["quality"] = scriptQualityText(trigger->quality);
                } else {
                    globals["event_tag"] = py::none();
                }
                globals["missed_events"] = py::bool_(missedEvents);
                const SandboxLevelScope level(sandbox.effectiveLevel(SandboxLevel::Standard));
                PyObject* result = PyEval_EvalCode(script.code.ptr(), globals.ptr(), globals.ptr());
                if (result == nullptr) throw py::error_already_set();
                Py_DECREF(result);
            }
        } catch (py::error_already_set& e) {
            e.restore();
            if (PyErr_ExceptionMatches(PyExc_SystemExit) != 0) {
                PyErr_Clear();
                spdlog::warn("[ScriptEngine] Script '{}' terminated by Watchdog.", name);
            } else {
                runError = formatPythonError();
                spdlog::error("[ScriptEngine] Script '{}' raised an error: {}", name, redactSecrets(runError));
            }
        }
    }
    if (!compileError.empty()) reportScriptError(name, compileError);
    if (!runError.empty()) reportScriptError(name, runError);
}

namespace {

std::string jsonText(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

ScriptHostPool& ScriptEngine::Impl::gatewayHostFor(const std::string& name) {
    std::lock_guard lock(gatewayHostsMutex);
    const auto it = gatewayHostOf.try_emplace(name, gatewayHostOf.size() % gatewayHosts.size()).first;
    ScriptHostPool& host = *gatewayHosts[it->second];
    host.start();
    return host;
}

void ScriptEngine::Impl::runScriptHosted(const std::string& name, LoadedScript& script, const TagTrigger* trigger,
                                         bool missedEvents, SandboxLevel level) {
    HostRunRequest request;
    request.scriptName = name;
    request.scriptFile = script.def.scriptPath.empty() ? script.def.name : script.def.scriptPath;
    request.scriptInstance = script.instance;
    request.code = scriptSource(script);
    if (request.code.empty()) return;
    request.level = level;
    request.limitMs = script.def.timeoutMs > 0 ? script.def.timeoutMs : 86'400'000;
    request.label = name;
    request.caller = gatewayScriptCaller();
    if (trigger != nullptr) {
        request.inputs = {
            {"event_tag", jsonText(trigger->path)},
            {"tag_path", jsonText(trigger->path)},
            {"new_value", jsonText(core::tagValueToJson(trigger->value))},
            {"old_value", trigger->previous ? jsonText(core::tagValueToJson(*trigger->previous)) : "null"},
            {"quality", jsonText(scriptQualityText(trigger->quality))}};
    } else {
        request.inputs = {{"event_tag", "null"}};
    }
    request.inputs.emplace_back("missed_events", missedEvents ? "true" : "false");
    const RunContextScope context(ScriptRunContext{true, name, "", std::make_shared<WatchdogPause>()});
    const HostRunOutcome outcome =
        gatewayHostFor(name).run(request, [this, level](const std::string& call, const std::string& arguments) {
            return answerHostCall(call, arguments, level);
        });
    if (outcome.ok) return;
    if (outcome.hostLost) {
        spdlog::error(
            "[ScriptEngine] Script '{}' stopped its gateway script host ({}); the module state of every "
            "gateway script in that host is lost and starts afresh in a new host.",
            name, redactSecrets(outcome.error));
        reportScriptError(name, outcome.error);
        return;
    }
    if (outcome.error.starts_with("Timeout: ")) {
        // The host's watchdog interrupted it; its log stays in the host.
        spdlog::critical("[ScriptEngine] WATCHDOG: Script '{}' timeout. Interruption signal sent.", name);
        spdlog::warn("[ScriptEngine] Script '{}' terminated by Watchdog.", name);
        return;
    }
    spdlog::error("[ScriptEngine] Script '{}' raised an error: {}", name, redactSecrets(outcome.error));
    reportScriptError(name, outcome.error);
}

// ---- lifecycle -------------------------------------------------------------

void ScriptEngine::Impl::startThread(std::function<void()> body, const std::shared_ptr<StartupLatch>& latch) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, body = std::move(body), latch, done] {
        // The thread keeps its interpreter state for its whole life: made
        // and dropped around every run, it costs an allocation and an unmap
        // of its frame stack (a TLB flush on every core) each time.
        const PyGILState_STATE gil = PyGILState_Ensure();
        PyThreadState* const detached = PyEval_SaveThread();
        {
            std::lock_guard lock(latch->mutex);
            ++latch->count;
        }
        latch->signal.notify_one();
        body();
        PyEval_RestoreThread(detached);
        PyGILState_Release(gil);
        {
            std::lock_guard lock(exitMutex);
            done->store(true);
        }
        exitSignal.notify_all();
    });
    threads.push_back(Worker{std::move(thread), std::move(done)});
}

bool ScriptEngine::start() {
    Impl& d = *impl_;
    if (d.running.exchange(true)) {
        spdlog::warn("[ScriptEngine] start() called while already running");
        return false;
    }
    d.stopping = false;
    d.shutdownStarted = false;
    d.shutdownGate = false;
    d.refusedJobs = 0;
    d.shutdownInFlight = 0;
    {
        std::lock_guard lock(d.runQueueMutex);
        d.runQueues.clear();
    }
    if (!ensureInterpreter()) {
        d.running = false;
        return false;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    const unsigned workers = d.workerCount != 0 ? d.workerCount : std::clamp(hardware * 2, 4u, 40u);
    auto latch = std::make_shared<StartupLatch>();
    d.threads.reserve(workers + 1);
    {
        std::lock_guard lock(d.jobMutex);
        const auto now = Clock::now();
        for (auto& [name, timer] : d.timers) timer.due = now + timer.interval;
    }
    d.workerCountStarted = workers;
    d.startThread([&d] { d.schedulerLoop(); }, latch);
    for (unsigned i = 0; i < workers; ++i) d.startThread([&d] { d.workerLoop(); }, latch);
    {
        std::unique_lock lock(latch->mutex);
        latch->signal.wait(lock, [&] { return latch->count == workers + 1; });
    }
    d.watchdog.start();
    if (d.hosts) d.hosts->start();
    setScriptWaitLimit(workers / 2);
    setModuleScriptEngine(this);
    d.flushPendingAudits();
    d.checkProjectScripts();

    std::vector<std::string> startup;
    {
        std::shared_lock lock(d.scriptsLock);
        for (const auto& [name, script] : d.scripts) {
            if (script.def.enabled && script.def.trigger == ScriptTrigger::Startup) startup.push_back(name);
        }
    }
    for (const auto& name : startup) {
        d.submitRun(name,
                    QueuedRun{RunKind::Lifecycle, false, [&d, name](bool) { d.runScript(name, nullptr, false); }});
    }
    spdlog::info("[ScriptEngine] Started ({} worker threads + 1 scheduler + 1 watchdog)", workers);
    return true;
}

void ScriptEngine::runShutdownScripts() {
    Impl& d = *impl_;
    if (!d.running.load() || d.shutdownStarted.exchange(true)) return;
    d.shutdownGate = true;
    std::vector<std::string> names;
    {
        std::shared_lock lock(d.scriptsLock);
        for (const auto& [name, script] : d.scripts) {
            if (script.def.enabled && script.def.trigger == ScriptTrigger::Shutdown) names.push_back(name);
        }
    }
    if (names.empty()) return;
    for (const auto& name : names) {
        d.shutdownInFlight.fetch_add(1);
        d.submitRun(name, QueuedRun{RunKind::Lifecycle, false, [&d, name](bool) {
                                        struct Drained {
                                            Impl& d;
                                            ~Drained() {
                                                if (d.shutdownInFlight.fetch_sub(1) != 1) return;
                                                std::lock_guard lock(d.drainMutex);
                                                d.drainSignal.notify_all();
                                            }
                                        } drained{d};
                                        d.runScript(name, nullptr, false);
                                    }});
    }
    std::unique_lock lock(d.drainMutex);
    if (!d.drainSignal.wait_for(lock, kShutdownDrainLimit, [&d] { return d.shutdownInFlight.load() == 0; })) {
        spdlog::warn("[ScriptEngine] Shutdown drain timed out with {} script(s) still running.",
                     d.shutdownInFlight.load());
    }
}

void ScriptEngine::Impl::joinWorkers() {
    {
        std::unique_lock lock(exitMutex);
        exitSignal.wait_for(lock, kWorkerJoinLimit, [this] {
            return std::all_of(threads.begin(), threads.end(), [](const Worker& w) { return w.done->load(); });
        });
    }
    std::size_t stuck = 0;
    for (auto& worker : threads) {
        if (worker.done->load()) {
            worker.thread.join();
        } else {
            // A job blocked outside the interpreter: the gateway stops anyway.
            worker.thread.detach();
            ++stuck;
        }
    }
    threads.clear();
    if (stuck != 0)
        spdlog::error("[ScriptEngine] {} script thread(s) did not end in time and were left behind.", stuck);
}

bool ScriptEngine::stop() {
    Impl& d = *impl_;
    d.stopSyncThread();
    if (d.stopping.exchange(true) || !d.running.load()) return false;
    runShutdownScripts();
    if (d.refusedJobs.load() > 0) {
        spdlog::info("[ScriptEngine] {} script job(s) were refused during shutdown.", d.refusedJobs.load());
    }
    {
        std::lock_guard lock(d.jobMutex);
        d.running = false;
    }
    d.schedulerSignal.notify_all();
    d.workerSignal.notify_all();
    // Hosted runs still going answer as failures as their hosts end.
    if (d.hosts) d.hosts->stop();
    for (auto& own : d.gatewayHosts) own->stop();
    // The watchdog keeps interrupting overrunning jobs while the workers
    // and the callers' own runs drain.
    d.joinWorkers();
    {
        std::unique_lock lock(d.exitMutex);
        if (!d.exitSignal.wait_for(lock, kWorkerJoinLimit, [&d] { return d.callerRuns.load() == 0; }))
            spdlog::error("[ScriptEngine] {} script run(s) on callers' threads did not end in time.",
                          d.callerRuns.load());
    }
    {
        std::lock_guard lock(d.runQueueMutex);
        d.runQueues.clear();
    }
    d.watchdog.stop();
    setModuleScriptEngine(nullptr);
    std::vector<py::object> graveyard;
    d.dropProjectScripts(graveyard);
    graveyard.push_back(std::move(d.hostDispatch));
    {
        std::unique_lock lock(d.scriptsLock);
        for (auto& [name, script] : d.scripts) {
            graveyard.push_back(std::move(script.code));
            graveyard.push_back(std::move(script.globals));
        }
    }
    releaseAttached(graveyard);
    spdlog::info("[ScriptEngine] Stopped (Python interpreter kept for this process)");
    return true;
}

// ---- evaluation services ---------------------------------------------------

// The runner is trusted, keeps no state between calls and is never shown to
// scripts, so one namespace serves every evaluation.
py::dict ScriptEngine::Impl::runnerNamespace() {
    if (runnerCode) return py::reinterpret_borrow<py::dict>(runnerCode);
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins").attr("__dict__");
    py::exec(py::str(std::string(functionBodyRunnerSource())), ns);
    if (!runnerCode) runnerCode = ns;
    return py::reinterpret_borrow<py::dict>(runnerCode);
}

std::optional<std::string> ScriptEngine::Impl::runFunctionBody(const std::string& code, const py::object& value,
                                                               py::object& result) {
    try {
        result = bodies.run(sandbox, runnerNamespace(), code, value, sandbox.effectiveLevel(SandboxLevel::Standard));
        return std::nullopt;
    } catch (py::error_already_set& e) {
        std::string text = evaluationErrorText(e);
        return text.empty() ? std::string("Script error") : text;
    }
}

std::shared_ptr<ScriptHostPool::SentRun> ScriptEngine::Impl::sendToIdleHost(const services::Caller& caller,
                                                                            Evaluation& e, HostRunRequest& request) {
    if (!hosts) return nullptr;
    const SandboxLevel level = e.level();
    if (!hostedFor(caller, level)) return nullptr;
    request = e.hosted(level);
    request.caller = caller;
    return hosts->send(request);
}

bool ScriptEngine::Impl::callerThreadMayRun() {
    return threadMayWait() && currentSandboxLevel() == SandboxLevel::None && !currentRunContext().inRun &&
           PyGILState_Check() == 0;
}

template <typename Run>
void ScriptEngine::Impl::onCallerThread(const services::Caller& caller, EvaluationCallback& done, const char* fallback,
                                        Run&& run) {
    // Counted before the check, so stop() either sees the run or the run
    // sees the engine stopping.
    callerRuns.fetch_add(1);
    struct Leave {
        Impl& d;
        // Only stop() waits for the count to reach nought, and it says it
        // is stopping before it looks: a run that ends before then has
        // nobody to wake.
        ~Leave() {
            if (d.callerRuns.fetch_sub(1) != 1 || !d.stopping.load()) return;
            std::lock_guard lock(d.exitMutex);
            d.exitSignal.notify_all();
        }
    } leave{*this};
    if (!running.load() || shutdownGate.load()) {
        if (done) done(fallback, false, "script engine not running");
        return;
    }
    keepThreadState();
    const BorrowedCallerScope scope(caller);
    try {
        run(done);
    } catch (const std::exception& ex) {
        // As a worker's job that throws: logged, and the caller's wait ends
        // at its own limit.
        spdlog::error("[ScriptEngine] A script job failed: {}", redactSecrets(ex.what()));
    } catch (...) {
        spdlog::error("[ScriptEngine] A script job failed");
    }
}

void ScriptEngine::Impl::evaluateOnCallerThread(const services::Caller& caller, Evaluation& e,
                                                EvaluationCallback& done) {
    onCallerThread(caller, done, e.fallback.c_str(), [&](EvaluationCallback& answer) {
        if (!hosts) {
            finishEvaluation(e, answer, nullptr, nullptr);
            return;
        }
        HostRunRequest sentRequest;
        std::shared_ptr<ScriptHostPool::SentRun> sent = sendToIdleHost(currentCaller(), e, sentRequest);
        finishEvaluation(e, answer, std::move(sent), &sentRequest);
    });
}

void ScriptEngine::Impl::runStrictHere(const services::Caller& caller, const std::string& code,
                                       const std::string& paramsJson, const StrictOptions& options,
                                       EvaluationCallback& done) {
    onCallerThread(caller, done, "null", [&](EvaluationCallback& answer) {
        StrictOutcome outcome = runStrictScript(sandbox, watchdog, code, paramsJson, options);
        if (!outcome.ok) spdlog::warn("[ScriptEngine] {}: {}", kStrictFailureText, redactSecrets(outcome.error));
        if (answer) answer(std::move(outcome.result), outcome.ok, std::move(outcome.error));
    });
}

void ScriptEngine::Impl::evaluate(services::Caller caller, Evaluation e, EvaluationCallback done) {
    if (!running.load() || shutdownGate.load()) {
        if (done) done(e.fallback, false, "script engine not running");
        return;
    }
    if (e.onCallerThread && callerThreadMayRun()) {
        evaluateOnCallerThread(caller, e, done);
        return;
    }
    // The host runs it while a worker comes to read its answer, so the run
    // no longer waits for that worker to wake first.
    HostRunRequest sentRequest;
    std::shared_ptr<ScriptHostPool::SentRun> sent = sendToIdleHost(caller, e, sentRequest);
    postUserWork(std::move(caller), [this, e = std::move(e), done = std::move(done), sent = std::move(sent),
                                     sentRequest = std::move(sentRequest)]() mutable {
        if (shutdownGate.load()) {
            // A run already with its host ends with it.
            sent.reset();
            noteRefusedWork();
            if (done) done(e.fallback, false, "the gateway is stopping");
            return;
        }
        if (sent) tFinishedSentRun = true;
        finishEvaluation(e, done, std::move(sent), &sentRequest);
    });
}

void ScriptEngine::Impl::finishEvaluation(Evaluation& e, EvaluationCallback& done,
                                          std::shared_ptr<ScriptHostPool::SentRun> sent,
                                          const HostRunRequest* sentRequest) {
    EvaluationRun run;
    std::optional<RunContextScope> context;
    const SandboxLevel level = sent ? sentRequest->level : e.level();
    if (sent) {
        HostRunOutcome outcome = finishHosted(std::move(sent), *sentRequest, e.strict.get());
        run.ok = outcome.ok;
        run.result = std::move(outcome.result);
        run.error = std::move(outcome.error);
    } else if (hostedFor(currentCaller(), level)) {
        HostRunOutcome outcome = runHosted(e.hosted(level), e.strict.get());
        run.ok = outcome.ok;
        run.result = std::move(outcome.result);
        run.error = std::move(outcome.error);
    } else if (e.watchdogName == nullptr) {
        e.inProcess(run, level);
    } else {
        auto pause = std::make_shared<WatchdogPause>();
        auto finished = watchdog.registerDeadline(e.watchdogName, kEvaluationLimitMs, pause);
        context.emplace(ScriptRunContext{true, "", e.label, pause});
        py::gil_scoped_acquire gil;
        const FinishedMark mark(finished);
        e.inProcess(run, level);
    }
    if (!run.ok) {
        if (!run.told) spdlog::log(e.failureLevel, "[ScriptEngine] {}: {}", e.failureText, redactSecrets(run.error));
        if (run.report && e.reportedAs != nullptr) reportScriptError(e.reportedAs, run.error);
        run.result = e.fallback;
    }
    if (done) done(std::move(run.result), run.ok, std::move(run.error));
}

namespace {

SandboxLevel standardLevel(const ScriptSandbox& sandbox) { return sandbox.effectiveLevel(SandboxLevel::Standard); }

// A host run of the usual time limit.
HostRunRequest hostRequest(SandboxLevel level, std::string label, const char* codeOwner) {
    HostRunRequest request;
    request.level = level;
    request.limitMs = kEvaluationLimitMs;
    request.label = std::move(label);
    request.codeOwner = codeOwner;
    return request;
}

}  // namespace

void ScriptEngine::evaluateFunctionBody(std::string code, std::string valueJson, services::Caller caller,
                                        std::string label, EvaluationCallback done) {
    if (!done) return;
    Impl& d = *impl_;
    Evaluation e;
    e.level = [&d] { return standardLevel(d.sandbox); };
    e.hosted = [code, valueJson, label](SandboxLevel level) {
        HostRunRequest request = hostRequest(level, label, kProjectCode);
        request.code = code;
        request.valueJson = valueJson;
        return request;
    };
    e.watchdogName = "script-binding";
    e.label = label;
    e.inProcess = [&d, code = std::move(code), valueJson = std::move(valueJson)](EvaluationRun& run, SandboxLevel) {
        try {
            py::dict runner = d.runnerNamespace();
            py::object value = loadValueText(runner, valueJson);
            py::object result;
            if (auto failure = d.runFunctionBody(code, value, result)) {
                run.error = std::move(*failure);
            } else {
                const SandboxLevelScope scope(standardLevel(d.sandbox));
                // A value JSON cannot carry (NaN, a cycle, odd keys) is an
                // error the author must see, not a silent null.
                run.result = dumpValueText(runner, result);
                run.ok = true;
            }
        } catch (py::error_already_set& ex) {
            run.error = evaluationErrorText(ex);
            if (run.error.empty()) run.error = "Script result could not be serialized";
        }
    };
    e.failureText = "Script body evaluation failed";
    d.evaluate(std::move(caller), std::move(e), std::move(done));
}

bool ScriptEngine::hasScript(const std::string& name) const {
    std::shared_lock lock(impl_->projectLock);
    return std::any_of(impl_->projectScripts.begin(), impl_->projectScripts.end(),
                       [&](const core::ProjectScript& p) { return p.name == name && !p.body.empty(); });
}

void ScriptEngine::evaluateProjectFunction(std::string script, std::string function, bool publicOnly,
                                           services::Caller caller, std::string label, EvaluationCallback done) {
    if (!done) return;
    Impl& d = *impl_;
    Evaluation e;
    e.level = [&d] { return standardLevel(d.sandbox); };
    e.hosted = [script, function, publicOnly, label](SandboxLevel level) {
        HostRunRequest request = hostRequest(level, label, kProjectCode);
        request.projectScript = script;
        request.projectFunction = function;
        request.publicOnly = publicOnly;
        return request;
    };
    e.watchdogName = "project-function";
    e.label = label;
    e.inProcess = [this, &d, script = std::move(script), function = std::move(function), publicOnly](
                      EvaluationRun& run, SandboxLevel level) {
        try {
            py::dict runner = d.runnerNamespace();
            // Built before the run's level is in force, which blocks the imports it needs.
            d.sandbox.checker(level);
            const SandboxLevelScope scope(level);
            py::object result = callProjectFunction(*this, script, function, py::tuple(), py::dict(), publicOnly);
            run.result = runner["dump"](result).cast<std::string>();
            run.ok = true;
        } catch (py::error_already_set& ex) {
            run.error = evaluationErrorText(ex);
            if (run.error.empty()) run.error = "Script error";
        }
    };
    e.failureText = "Project function run failed";
    d.evaluate(std::move(caller), std::move(e), std::move(done));
}

namespace {

// `json.loads` of the text, or an empty dict when it is empty or does not parse.
py::object parsedOrEmpty(const py::module_& json, const std::string& text) {
    if (text.empty()) return py::dict();
    try {
        return json.attr("loads")(text);
    } catch (py::error_already_set&) {
        PyErr_Clear();
        return py::dict();
    }
}

}  // namespace

void ScriptEngine::evaluateEventScript(std::string code, std::string selfJson, std::string eventJson,
                                       services::Caller caller, bool alarmPipeline,
                                       std::function<void(bool, std::string)> done) {
    if (!done) return;
    Impl& d = *impl_;
    const char* label = alarmPipeline ? "alarm pipeline script" : "component event script";
    Evaluation e;
    e.level = [&d] { return standardLevel(d.sandbox); };
    e.hosted = [code, selfJson, eventJson, alarmPipeline, label](SandboxLevel level) {
        HostRunRequest request = hostRequest(level, label, alarmPipeline ? kAlarmPipelineCode : kProjectCode);
        request.functionBody = false;
        request.code = code;
        request.inputs = {{"self", selfJson}, {"event", eventJson}};
        return request;
    };
    e.watchdogName = "event-script";
    e.label = label;
    e.inProcess = [&d, code = std::move(code), selfJson = std::move(selfJson), eventJson = std::move(eventJson)](
                      EvaluationRun& run, SandboxLevel) {
        try {
            py::dict globals = d.freshGlobals();
            const py::module_ json = py::module_::import("json");
            globals["self"] = parsedOrEmpty(json, selfJson);
            globals["event"] = parsedOrEmpty(json, eventJson);
            d.sandbox.runCode(code, "<string>", globals, SandboxLevel::Standard);
            globals.clear();
            run.ok = true;
        } catch (py::error_already_set& ex) {
            run.error = evaluationErrorText(ex);
        }
    };
    e.failureLevel = spdlog::level::err;
    e.failureText = "Component event script raised an error";
    e.reportedAs = "<component event script>";
    d.evaluate(std::move(caller), std::move(e),
               [done = std::move(done)](std::string, bool ok, std::string error) { done(ok, std::move(error)); });
}

void ScriptEngine::evaluateReportDataSource(std::string code, std::string paramsJson, services::Caller caller,
                                            EvaluationCallback done) {
    if (!done) return;
    Impl& d = *impl_;
    Evaluation e;
    e.fallback = "[]";
    e.level = [&d] { return standardLevel(d.sandbox); };
    e.hosted = [code, paramsJson](SandboxLevel level) {
        HostRunRequest request = hostRequest(level, "report data source", kReportCode);
        request.functionBody = false;
        request.code = code;
        request.inputs = {{"params", paramsJson}};
        request.resultName = "result";
        return request;
    };
    e.watchdogName = "report-data-source";
    e.label = "report data source";
    e.inProcess = [&d, code = std::move(code), paramsJson = std::move(paramsJson)](EvaluationRun& run, SandboxLevel) {
        try {
            py::dict globals = d.freshGlobals();
            const py::module_ json = py::module_::import("json");
            globals["params"] = parsedOrEmpty(json, paramsJson);
            d.sandbox.runCode(code, "<string>", globals, SandboxLevel::Standard);
            if (!globals.contains("result")) {
                run.error = "script did not set module-level 'result'";
                run.told = true;
                run.report = false;
            } else {
                const SandboxLevelScope scope(standardLevel(d.sandbox));
                try {
                    run.result = json.attr("dumps")(globals["result"]).cast<std::string>();
                    run.ok = true;
                } catch (py::error_already_set& ex) {
                    ex.restore();
                    run.error = formatPythonError();
                    spdlog::error("[ScriptEngine] Report data source script 'result' is not JSON-serializable: {}",
                                  redactSecrets(run.error));
                    run.told = true;
                }
            }
            globals.clear();
        } catch (py::error_already_set& ex) {
            run.error = evaluationErrorText(ex);
        }
    };
    e.failureLevel = spdlog::level::err;
    e.failureText = "Report data source script raised an error";
    e.reportedAs = "<report data source script>";
    d.evaluate(std::move(caller), std::move(e), std::move(done));
}

namespace {

// One strict call: what its host request and its run here are made from.
struct StrictCall {
    StrictOptions options;
    std::string code;
    std::string paramsJson;
    ScriptSandbox* sandbox = nullptr;
    ScriptWatchdog* watchdog = nullptr;
};

}  // namespace

void ScriptEngine::evaluateStrict(const std::string& code, const std::string& paramsJson, const StrictOptions& options,
                                  EvaluationCallback done, services::Caller caller) {
    Impl& d = *impl_;
    if (!d.hosts && d.running.load() && Impl::callerThreadMayRun()) {
        d.runStrictHere(caller, code, paramsJson, options, done);
        return;
    }
    auto call = std::make_shared<StrictCall>(StrictCall{options, code, paramsJson, &d.sandbox, &d.watchdog});
    // The evaluation holds the call for as long as its parts may run, so they
    // keep only its address (which std::function keeps without an allocation).
    const StrictCall* held = call.get();
    Evaluation e;
    e.level = [] { return SandboxLevel::Strict; };
    e.hosted = [held](SandboxLevel level) {
        HostRunRequest request;
        request.strict = true;
        request.code = held->code;
        request.valueJson = held->paramsJson;
        request.exposeModule = held->options.exposeModule;
        request.facade = static_cast<bool>(held->options.facade);
        request.facadeMethods = held->options.facadeMethods;
        request.handler = held->options.handler;
        request.level = level;
        request.limitMs = static_cast<std::int64_t>(std::clamp<std::uint64_t>(held->options.timeoutMs, 1, 86'400'000));
        request.label = "strict script";
        request.codeOwner = strictCodeOwner(request);
        return request;
    };
    // A strict run keeps its own deadline and interpreter state.
    e.inProcess = [held](EvaluationRun& run, SandboxLevel) {
        StrictOutcome outcome =
            runStrictScript(*held->sandbox, *held->watchdog, held->code, held->paramsJson, held->options);
        run.ok = outcome.ok;
        run.result = std::move(outcome.result);
        run.error = std::move(outcome.error);
    };
    e.strict = std::shared_ptr<const StrictOptions>(std::move(call), &held->options);
    e.failureText = kStrictFailureText;
    e.onCallerThread = true;
    d.evaluate(std::move(caller), std::move(e), std::move(done));
}

void ScriptEngine::checkStrict(std::string code, std::function<void(bool, std::string)> done) {
    if (!isAcceptingWork()) {
        if (done) done(false, "script engine not running");
        return;
    }
    Impl& d = *impl_;
    d.postSystemWork([&d, code = std::move(code), done = std::move(done)] {
        // The text is a caller's: the compiler and the checks meet it in a
        // host, where a crash or a runaway compile costs that host only.
        if (d.hosts) {
            HostRunRequest request;
            request.syntax = true;
            request.sandboxChecks = true;
            request.functionBody = false;
            request.code = code;
            request.scriptFile = "<strict>";
            request.level = SandboxLevel::Strict;
            request.limitMs = kEvaluationLimitMs;
            request.label = "strict script check";
            request.codeOwner = kCompileOnly;
            HostRunOutcome outcome = d.runHosted(std::move(request));
            if (!outcome.ok && outcome.error.empty()) outcome.error = "Script error";
            if (done) done(outcome.ok, std::move(outcome.error));
            return;
        }
        std::string error = checkStrictScript(d.sandbox, code);
        const bool ok = error.empty();
        if (done) done(ok, std::move(error));
    });
}

void ScriptEngine::checkSyntax(std::string code, SyntaxMode mode, std::function<void(SyntaxResult)> done) {
    if (!done) return;
    if (!isAcceptingWork()) {
        SyntaxResult refused;
        refused.engineNotRunning = true;
        refused.message = "script engine not running";
        done(std::move(refused));
        return;
    }
    Impl& d = *impl_;
    d.postSystemWork([&d, code = std::move(code), mode, done = std::move(done)] {
        // Whoever asks, the text is a caller's: the compiler meets it in a
        // host, where a crash or a runaway compile costs that host only.
        if (d.hosts) {
            HostRunRequest request;
            request.syntax = true;
            request.functionBody = mode == SyntaxMode::FunctionBody;
            request.code = code;
            request.limitMs = kEvaluationLimitMs;
            request.label = "syntax check";
            request.codeOwner = kCompileOnly;
            const HostRunOutcome outcome = d.runHosted(std::move(request));
            SyntaxResult result;
            result.ok = outcome.ok;
            result.message = outcome.error;
            const nlohmann::json place = nlohmann::json::parse(outcome.result, nullptr, false);
            if (!outcome.ok && place.is_array() && place.size() == 2 && place[0].is_number_integer() &&
                place[1].is_number_integer()) {
                result.line = place[0].get<std::int32_t>();
                result.column = place[1].get<std::int32_t>();
            }
            done(std::move(result));
            return;
        }
        auto finished = d.watchdog.registerDeadline("syntax-check", kEvaluationLimitMs, nullptr);
        SyntaxResult result;
        {
            py::gil_scoped_acquire gil;
            const FinishedMark mark(finished);
            PyCompilerFlags flags = _PyCompilerFlags_INIT;
            if (mode == SyntaxMode::FunctionBody) flags.cf_flags = PyCF_ONLY_AST;
            PyObject* compiled = Py_CompileStringExFlags(code.c_str(), "<script>", Py_file_input, &flags, -1);
            if (compiled != nullptr) {
                Py_DECREF(compiled);
                result.ok = true;
            } else {
                PyObject* type = nullptr;
                PyObject* value = nullptr;
                PyObject* trace = nullptr;
                PyErr_Fetch(&type, &value, &trace);
                PyErr_NormalizeException(&type, &value, &trace);
                if (value != nullptr) {
                    const auto number = [value](const char* name) {
                        py::object item = py::reinterpret_borrow<py::object>(value).attr(name);
                        return py::isinstance<py::int_>(item) ? item.cast<std::int32_t>() : 0;
                    };
                    try {
                        result.line = number("lineno");
                        result.column = number("offset");
                    } catch (py::error_already_set&) {
                        PyErr_Clear();
                    }
                }
                PyErr_Restore(type, value, trace);
                result.message = formatPythonError();
            }
        }
        done(std::move(result));
    });
}

void ScriptEngine::describeApi(EvaluationCallback done) {
    if (!done) return;
    if (!isAcceptingWork()) {
        done("{}", false, "script engine not running");
        return;
    }
    Impl& d = *impl_;
    d.postSystemWork([&d, done = std::move(done)] {
        auto finished = d.watchdog.registerDeadline("api-description", kEvaluationLimitMs, nullptr);
        std::string json = "{}";
        std::string error;
        bool ok = false;
        {
            py::gil_scoped_acquire gil;
            const FinishedMark mark(finished);
            try {
                py::dict globals;
                d.sandbox.installBuiltins(globals, SandboxLevel::Standard);
                try {
                    globals["arvane"] = py::module_::import("arvane");
                } catch (py::error_already_set&) {
                    PyErr_Clear();
                    error = "the arvane module could not be imported";
                }
                if (error.empty()) {
                    d.sandbox.runCode(std::string(apiIntrospectionSource()), "<string>", globals,
                                      SandboxLevel::Standard);
                    if (globals.contains("_result")) {
                        json = globals["_result"].cast<std::string>();
                        ok = true;
                    } else {
                        error = "introspection produced no result";
                    }
                }
            } catch (py::error_already_set& e) {
                e.restore();
                error = formatPythonError();
                spdlog::error("[ScriptEngine] API introspection failed: {}", redactSecrets(error));
            }
        }
        done(std::move(json), ok, std::move(error));
    });
}

}  // namespace arvane::scripting
