#include "app/features/scripting/ScriptingWiring.h"

#include <nlohmann/json.hpp>

#include "app/features/scripting/TransformWiring.h"
#include "core/config/ConfigLoader.h"
#include "scripting/ScriptEngine.h"
#include "websocket/IScriptRunner.h"

namespace arvane::app {

namespace {

class EngineScriptRunner final : public websocket::IScriptRunner {
public:
    explicit EngineScriptRunner(scripting::ScriptEngine& engine) : engine_(engine) {}

    void evaluateFunctionBody(std::string code, std::string argumentJson, const services::Caller& caller,
                              std::string label, std::function<void(std::string, bool, std::string)> done) override {
        // The script runs as the connection's caller, through the script door.
        services::Caller scriptCaller = caller;
        scriptCaller.source = services::CallerSource::Script;
        engine_.evaluateFunctionBody(std::move(code), std::move(argumentJson), std::move(scriptCaller),
                                     std::move(label), std::move(done));
    }

private:
    scripting::ScriptEngine& engine_;
};

}  // namespace

core::RuntimeFactories withScriptEngine(core::RuntimeFactories factories, std::filesystem::path projectRoot) {
    factories.makeScriptEngine =
        [root = std::move(projectRoot)](core::TagManager& tags) -> std::unique_ptr<core::IScriptEngine> {
        return std::make_unique<scripting::ScriptEngine>(&tags, root);
    };
    return factories;
}

scripting::ScriptEngine* scriptEngineOf(const core::RuntimeBundle& runtime) noexcept {
    // withScriptEngine is the only maker, so the interface always holds this class.
    return static_cast<scripting::ScriptEngine*>(runtime.scriptEngine.get());
}

std::unique_ptr<websocket::IScriptRunner> makeScriptRunner(scripting::ScriptEngine& engine) {
    return std::make_unique<EngineScriptRunner>(engine);
}

void syncScripts(scripting::ScriptEngine& engine, const nlohmann::json& document,
                 const std::filesystem::path& projectRoot) {
    engine.setProjectScripts(core::ConfigLoader::loadProjectScripts(document));
    engine.requestSync(
        core::ConfigLoader::loadGatewayScripts(document, core::ScriptParseContext{nodeGraphCompiler(), projectRoot}));
}

}  // namespace arvane::app
