#include "app/features/scripting/TransformWiring.h"

#include <exception>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "scripting/ScriptEngine.h"
#include "transforms/IScriptRunner.h"
#include "transforms/ScriptGraphCompiler.h"

namespace arvane::app {

namespace {

class EngineTransformScripts final : public transforms::IScriptRunner {
public:
    explicit EngineTransformScripts(scripting::ScriptEngine& engine) : engine_(engine) {}

    void evaluateFunctionBody(std::string code, std::string inputJson, transforms::ScriptCompletion done,
                              transforms::ScriptIdentity caller, std::string label) override {
        services::Caller scriptCaller =
            caller.kind == 0 ? scripting::gatewayScriptCaller()
            : caller.flag    ? scripting::anonymousScriptCaller()
                             : scripting::sessionScriptCaller(std::move(caller.username), std::move(caller.role));
        engine_.evaluateFunctionBody(std::move(code), std::move(inputJson), std::move(scriptCaller), std::move(label),
                                     std::move(done));
    }

private:
    scripting::ScriptEngine& engine_;
};

}  // namespace

std::unique_ptr<transforms::IScriptRunner> makeTransformScriptRunner(scripting::ScriptEngine& engine) {
    return std::make_unique<EngineTransformScripts>(engine);
}

core::NodeGraphCompiler nodeGraphCompiler() {
    return [](const nlohmann::json& graph, core::ScriptTrigger trigger, const std::string& name) -> std::string {
        try {
            return transforms::compileNodeGraphScript(graph, static_cast<transforms::GraphScriptEvent>(trigger), name);
        } catch (const std::exception& e) {
            spdlog::warn("[ScriptGraphCompiler] Graph '{}' could not be compiled: {}", name, e.what());
            return {};
        }
    };
}

}  // namespace arvane::app
