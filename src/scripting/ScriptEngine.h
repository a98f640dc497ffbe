#pragma once
// The scripting engine: gateway scripts run on tag changes, timers, start-up
// and shutdown, and single pieces of code run on demand for other subsystems,
// all on one pool of worker threads sharing the embedded interpreter.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config/RuntimeServices.h"
#include "scripting/IScriptEvaluator.h"
#include "scripting/ScriptHostPool.h"
#include "scripting/ScriptServices.h"
#include "scripting/ScriptTypes.h"

namespace arvane::core {
class TagManager;
struct TagChangeEvent;
}  // namespace arvane::core

namespace arvane::scripting {

class ScriptEngine final : public core::IScriptEngine, public IScriptEvaluator {
public:
    // `projectRoot` is the folder script files are read from.
    ScriptEngine(core::TagManager* tags, std::filesystem::path projectRoot);
    ~ScriptEngine() override;
    ScriptEngine(const ScriptEngine&) = delete;
    ScriptEngine& operator=(const ScriptEngine&) = delete;

    // Installs the scripts, replacing every earlier set; scripts whose
    // definition changed lose their cached code and module state.
    void loadScripts(const std::vector<core::ScriptDefinition>& scripts) override;
    void setProjectScripts(const std::vector<core::ProjectScript>& scripts) override;
    void requestSync(std::vector<core::ScriptDefinition> scripts) override;

    void setSandboxEnabled(bool enabled);
    void setLegacyImports(bool legacy);
    // Told about every script error: (source, message). May be empty.
    void setHostCallback(std::function<void(const std::string&, const std::string&)> callback);
    // Zero: twice the hardware threads, at least 4 and at most 40.
    void setWorkerCount(unsigned count);
    // Runs one-off script code (function bodies, event scripts, report data
    // sources) in script host processes rather than in this process: always
    // for callers below Admin, and for Admin and the gateway itself unless the
    // effective sandbox level is Legacy or None. Set before start(); an empty
    // executable keeps every run in this process.
    void setScriptHosts(ScriptHostOptions options);
    // The hosts' process ids (empty when hosts are off).
    std::vector<int> scriptHostPids() const;

    bool start();
    bool stop();
    void runShutdownScripts();
    bool isRunning() const;
    bool isAcceptingWork() const;
    SandboxLevel effectiveSandboxLevel(SandboxLevel requested) const;

    // Subscriber to every tag change; never waits for a script.
    void onTagChange(const core::TagChangeEvent& event);

    void evaluateFunctionBody(std::string code, std::string valueJson, services::Caller caller, std::string label,
                              EvaluationCallback done) override;
    // True when a project script of exactly that name, with a body, is installed.
    bool hasScript(const std::string& name) const;
    // Calls `function` of the project script `script` with no arguments under
    // the five-second limit; `done` gets its value as JSON text. With
    // `publicOnly` the function must be one the script itself defines, under
    // a name that does not begin with "_": nothing it imported or keeps private.
    void evaluateProjectFunction(std::string script, std::string function, bool publicOnly, services::Caller caller,
                                 std::string label, EvaluationCallback done);
    // A screen component's event script, or the script node of the alarm
    // notification pipeline; `self` and `event` are the parsed JSON objects.
    void evaluateEventScript(std::string code, std::string selfJson, std::string eventJson, services::Caller caller,
                             bool alarmPipeline, std::function<void(bool, std::string)> done);
    // A report's script data source: the module-level `result` as JSON text.
    void evaluateReportDataSource(std::string code, std::string paramsJson, services::Caller caller,
                                  EvaluationCallback done);

    // A strict script (user-tool handlers): always at the Strict level, with
    // its own time limit; `done` may be empty. Taken by reference: a run on
    // the asking thread reads them where they are, and only a run handed to
    // a worker copies them.
    void evaluateStrict(const std::string& code, const std::string& paramsJson, const StrictOptions& options,
                        EvaluationCallback done, services::Caller caller);
    // Compiles under the strict checks without running: (ok, error text).
    void checkStrict(std::string code, std::function<void(bool, std::string)> done);

    enum class SyntaxMode { Module = 0, FunctionBody = 1 };
    struct SyntaxResult {
        bool ok = false;
        bool engineNotRunning = false;
        std::string message;
        std::int32_t line = 0;
        std::int32_t column = 0;
    };
    // Compiles (Module) or only parses (FunctionBody) without running anything.
    void checkSyntax(std::string code, SyntaxMode mode, std::function<void(SyntaxResult)> done);

    // The JSON description of the `arvane` module.
    void describeApi(EvaluationCallback done);

    void postUserWork(services::Caller caller, std::function<void()> work);
    void postSystemWork(std::function<void()> work);

    // The gateway services this engine's scripts reach through the `arvane`
    // module. Whoever makes the engine fills them in; the setters are safe
    // while scripts run, for services that come up after the engine.
    ScriptServices& services();

    struct Impl;
    Impl* impl() noexcept { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace arvane::scripting
