/*
 * Connects the script engine to the code that calls it and to the configuration that feeds it. A
 * function body enters through the runner, which turns the transform-side caller into a services
 * caller and hands everything on to the engine. Scripts arrive by two routes: already parsed at
 * start, or parsed here from a saved document, and both deliver a gateway set and a project set.
 */
#include "app/features/scripting/ScriptingWiring.h"

#include <nlohmann/json.hpp>

#include "app/features/scripting/TransformWiring.h"
#include "core/config/ConfigLoader.h"
#include "scripting/ScriptEngine.h"
#include "services/Caller.h"
#include "transforms/IScriptRunner.h"

namespace arvane::app {

namespace {

// The caller a door handed over, as the script door's caller: its writes and
// their audit rows name the same person, role and client address.
services::Caller scriptDoorCaller(transforms::ScriptCaller caller) {
    // Gateway and Anonymous return at once; SignedIn leaves the switch and is built below from its
    // username and role.
    switch (caller.kind) {
        case transforms::ScriptCaller::Kind::Gateway: return scripting::gatewayScriptCaller();
        case transforms::ScriptCaller::Kind::Anonymous:
            return services::Caller::anonymous(services::CallerSource::Script, std::move(caller.address));
        case transforms::ScriptCaller::Kind::SignedIn: break;
    }
    // Only these two claims are filled in; the others keep their defaults.
    security::auth::TokenClaims claims;
    claims.username = std::move(caller.username);
    claims.role = std::move(caller.role);
    return services::Caller::signedInAs(std::move(claims), services::CallerSource::Script, std::move(caller.address));
}

class EngineScriptRunner final : public transforms::IScriptRunner {
public:
    explicit EngineScriptRunner(scripting::ScriptEngine& engine) : engine_(engine) {}

    void evaluateFunctionBody(std::string code, std::string inputJson, transforms::ScriptCaller caller,
                              std::string label, transforms::ScriptCompletion done) override {
        engine_.evaluateFunctionBody(std::move(code), std::move(inputJson), scriptDoorCaller(std::move(caller)),
                                     std::move(label), std::move(done));
    }

private:
    // Held by reference, so the engine must outlive every runner made for it.
    scripting::ScriptEngine& engine_;
};

}  // namespace

std::unique_ptr<transforms::IScriptRunner> makeScriptRunner(scripting::ScriptEngine& engine) {
    return std::make_unique<EngineScriptRunner>(engine);
}

void installScripts(core::IScriptEngine& engine, core::LoadedScripts scripts) {
    engine.loadScripts(scripts.gateway);
    engine.setProjectScripts(scripts.project);
}

void syncScripts(core::IScriptEngine& engine, const nlohmann::json& document,
                 const std::filesystem::path& projectRoot) {
    // Project scripts are replaced before the sync of the gateway scripts is requested. Both sets
    // are parsed from the same document, so they belong to the same save.
    engine.setProjectScripts(core::ConfigLoader::loadProjectScripts(document));
    engine.requestSync(
        core::ConfigLoader::loadGatewayScripts(document, core::ScriptParseContext{nodeGraphCompiler(), projectRoot}));
}

}  // namespace arvane::app
