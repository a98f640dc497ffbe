#pragma once
// The gateway's side of the script hosts: a pool of child processes that run
// script code behind the operating system's walls. A run goes to an idle
// host; the `arvane` calls the script makes come back to the run's thread
// and are answered there. A host that passes a run's deadline (plus a grace)
// is killed and replaced, so a script that ignores interrupts or sits in one
// long built-in call costs its own run only. A host serves one caller and one
// owner of code for its whole life (see HostRunRequest::codeOwner), and no
// caller holds more than all hosts but one. At most `size` hosts serve
// callers; up to `spares` more wait, confined and never run, to be taken.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scripting/ScriptTypes.h"

namespace arvane::scripting {

struct ScriptHostOptions {
    std::filesystem::path executable;  // empty: scripts run in the gateway's own interpreter
    std::string pythonHome;            // empty: the host finds the library as the gateway does
    unsigned size = 6;
    std::uint64_t memoryMb = 1024;
    std::chrono::milliseconds grace{500};
    std::chrono::milliseconds startLimit{20000};
    // Hosts forked from a prepared template (one more process, about as big
    // as a host) start in milliseconds instead of a tenth of a second: worth
    // it for a pool whose hosts change hands, not for one long-lived host.
    bool forkFromTemplate = true;
    // With the template: hosts kept started, confined and idle beyond the
    // `size` that serve callers, each bound to a caller and owner only when
    // one takes it. A caller with no host of its own then takes a spare at
    // once (and the host of another caller idle longest is ended to keep to
    // `size`) while a new spare starts off its path, rather than waiting for
    // a start of its own.
    unsigned spares = 2;

    // `kordo-script-host` beside the running executable.
    static ScriptHostOptions besideExecutable();
};

struct HostRunRequest {
    // A function body of `value`, else module code with `inputs` as globals.
    bool functionBody = true;
    std::string code;
    std::string valueJson = "null";
    std::vector<std::pair<std::string, std::string>> inputs;  // (global name, JSON text)
    std::string resultName;                                   // module runs: the global whose JSON is the result
    // A strict script (at the Strict level, `valueJson` its params) in place
    // of the two above; its facade calls reach onCall named with
    // kHostFacadeCallPrefix.
    // Only a compile (a parse, for a function body) of `code`: ok, or the
    // error with [line, column] as the result.
    bool syntax = false;
    // With `syntax`: compile `code` as module text under the sandbox's checks
    // at `level`, named `scriptFile`, as the gateway would before running it.
    bool sandboxChecks = false;
    // A named gateway script: the host keeps its module state between runs
    // while the instance and the code stay the same.
    std::string scriptName;
    std::string scriptFile;
    std::uint64_t scriptInstance = 0;
    bool strict = false;
    bool exposeModule = false;
    bool facade = false;
    std::vector<std::string> facadeMethods;
    std::string handler;
    // A call of this function of the project script `projectScript`, with
    // no arguments, in place of `code`; `publicOnly` as the engine's
    // evaluateProjectFunction takes it.
    std::string projectScript;
    std::string projectFunction;
    bool publicOnly = false;
    SandboxLevel level = SandboxLevel::Standard;
    std::int64_t limitMs = 5000;
    std::string label;
    services::Caller caller = gatewayScriptCaller();
    // Who wrote the code: runs of code of different owners never share a
    // host, so nothing one leaves behind in its interpreter reaches code of
    // another, even for the same caller. Code whose author the gateway does
    // not know is owned by its own text.
    std::string codeOwner;
};

struct HostRunOutcome {
    bool ok = false;
    std::string result = "null";
    std::string error;
    bool hostLost = false;  // the host was killed or ended during the run
};

// (function name, arguments JSON) -> reply JSON, on the run's thread.
using HostCallHandler = std::function<std::string(const std::string&, const std::string&)>;

class ScriptHostPool final {
public:
    explicit ScriptHostPool(ScriptHostOptions options);
    ~ScriptHostPool();
    ScriptHostPool(const ScriptHostPool&) = delete;
    ScriptHostPool& operator=(const ScriptHostPool&) = delete;

    // Starts the hosts in the background; runs wait for the first one.
    void start();
    // Ends every host, busy ones included; their runs answer as failures.
    void stop();

    HostRunOutcome run(const HostRunRequest& request, const HostCallHandler& onCall);

    // A run already with its host, its answer not yet read. Let go of
    // unfinished, its host is killed and replaced.
    struct SentRun;
    // Hands the run to a host idle for its caller and owner now, from the
    // calling thread, so the host starts on it while the thread that is to
    // wait for its answer comes; null, with nothing done, when no such host
    // is idle or the run is too big to leave without waiting: run() then
    // does it all. Never waits for a host, never ends one.
    std::shared_ptr<SentRun> send(const HostRunRequest& request);
    // Waits for a sent run's answer, answering its calls on this thread.
    HostRunOutcome finish(std::shared_ptr<SentRun> sent, const HostCallHandler& onCall);

    // The process ids of the hosts alive now.
    std::vector<int> hostPids() const;
    const ScriptHostOptions& options() const;

    struct Impl;

private:
    // Shared with the runs sent and not yet finished, which may outlive the pool.
    std::shared_ptr<Impl> impl_;
};

}  // namespace arvane::scripting
