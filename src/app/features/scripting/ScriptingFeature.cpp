/*
 * Builds the script engine, connects it to the gateway's services and keeps its scripts in step
 * with saved changes. start() installs the scripts, settings and services first, then subscribes
 * to tag and config changes, and starts the engine last. Each connection that needs undoing pushes
 * its own teardown step; as these run backwards, the engine stops before the query context, mail
 * sender and outbound client are taken from it.
 */
#include "app/features/scripting/ScriptingFeature.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ControllerProviders.h"
#include "api/scripting/ScriptingApiController.h"
#include "api/transforms/TransformController.h"
#include "app/features/history/HistoryFeature.h"
#include "app/features/scripting/ScriptingWiring.h"
#include "app/features/senders/SendersFeature.h"
#include "core/config/ConfigLoader.h"
#include "core/config/ConfigService.h"
#include "core/config/ProjectConfig.h"
#include "core/tags/TagManager.h"
#include "historian/Historian.h"
#include "outbound/MailSender.h"
#include "outbound/OutboundHttp.h"
#include "scripting/ScriptEngine.h"
#include "services/TagService.h"
#include "transforms/IScriptRunner.h"

namespace arvane::app {

ScriptingFeature::ScriptingFeature(const HistoryFeature& history, const SendersFeature& senders)
    : history_(history), senders_(senders) {}

// Defaulted here because the engine and runner types are incomplete in the header.
ScriptingFeature::~ScriptingFeature() = default;

StepResult ScriptingFeature::start(const FeatureCore& core) {
    core::TagManager* tm = core.tagManager;
    // Missing any of these isn't an error: the feature just stays off, and engine() and the script
    // runner stay null, which dependent features have to check for.
    if (tm == nullptr || core.project == nullptr || core.runtime == nullptr) return std::nullopt;
    // Script files are read below the project's folder.
    const std::filesystem::path parent = core.paths.projectPath.parent_path();
    // A bare file name such as `project.json` has an empty parent path, so the current folder is
    // used instead.
    const std::filesystem::path root = parent.empty() ? std::filesystem::path(".") : parent;
    engine_ = std::make_unique<scripting::ScriptEngine>(tm, root);
    scripting::ScriptEngine* engine = engine_.get();
    // The scripts are moved out of the runtime, so nothing after this may read them from there.
    installScripts(*engine, std::move(core.runtime->scripts));
    // Stopping the client first lets script calls in flight end before the slot is emptied.
    if (outbound::OutboundHttp* http = core.outbound) {
        engine->services().setOutboundHttp(http);
        core.steps.push([engine, http] {
            http->stop();
            engine->services().clearOutboundHttp(http);
        });
    }
    if (outbound::MailSender* mail = senders_.mail()) {
        engine->services().setMailSender(mail);
        core.steps.push([engine, mail] { engine->services().clearMailSender(mail); });
    }
    // Settings are read once here and applied before the engine starts; a change to them needs a
    // restart, unlike the scripts themselves.
    const core::ScriptingSettings settings = core.project->scriptingSettings();
    engine->setSandboxEnabled(settings.sandbox);
    engine->setLegacyImports(settings.legacyImports);
    if (!settings.sandbox)
        spdlog::warn(
            "[ScriptEngine] scripting.sandbox=false \xE2\x80\x94 scripts run with FULL builtins "
            "(os/subprocess/open/eval available). Only use on fully trusted projects (ADR-077).");
    if (settings.allowRawNonQuery)
        spdlog::warn(
            "[ScriptEngine] scripting.allowRawNonQuery=true \xE2\x80\x94 scripts may execute "
            "INSERT/UPDATE/DELETE via arvane.db.run_non_query (audited).");
    scripting::ScriptHostOptions hostOptions = scripting::ScriptHostOptions::besideExecutable();
    hostOptions.size = static_cast<unsigned>(settings.hostProcesses);
    hostOptions.memoryMb = static_cast<std::uint64_t>(settings.hostMemoryMb);
    engine->setScriptHosts(std::move(hostOptions));
    scripting::ScriptServices& scriptServices = engine->services();
    scriptServices.setAuditLogger(core.audit);
    scriptServices.setTagService(core.tags);
    scriptServices.setQueryBackend(history_.historian());
    scriptServices.setAllowRawNonQuery(settings.allowRawNonQuery);
    scriptServices.setNamedQueryContext({&core.config, core.paths.historyDbPath.string()});
    core.steps.push([engine] { engine->services().setNamedQueryContext({}); });
    const auto tagSubscription =
        tm->subscribeToAll([engine](const core::TagChangeEvent& e) { engine->onTagChange(e); });
    // Saved scripts take effect without a restart.
    const auto configSubscription = core.config.subscribe([engine, root](const core::ConfigChange& change) {
        if (change.touches("scripts") || change.touches("projects")) syncScripts(*engine, *change.document, root);
    });
    // Config changes are cut off before the engine stops, so no script sync is begun on a stopped
    // engine. The step is pushed before start() is tried, so the subscriptions are also covered
    // when that fails.
    core.steps.push([config = &core.config, engine, tm, tagSubscription, configSubscription] {
        config->unsubscribe(configSubscription);
        engine->stop();
        tm->unsubscribe(tagSubscription);
    });
    if (!engine->start()) return std::string("the script engine could not start");
    spdlog::info("[ScriptEngine] ScriptEngine started (sandbox {}).", settings.sandbox ? "ON" : "OFF");
    // Made only once the engine runs, so a failed start leaves it null.
    runner_ = makeScriptRunner(*engine);
    return std::nullopt;
}

// Both factories read their pointers when a controller is built, so they see what start() left,
// including null when the feature stayed off.
void ScriptingFeature::addControllers(api::ControllerProviders& providers, const FeatureCore&) {
    providers.add(api::kScriptingApiControllerRow, [this](const api::ControllerConfig&) {
        return std::make_unique<api::ScriptingApiController>(
            api::ScriptingApiController::Deps{.engine = engine_.get()});
    });
    providers.add(api::kTransformControllerRow, [this](const api::ControllerConfig&) {
        return std::make_unique<api::TransformController>(api::TransformController::Deps{.scripts = runner_.get()});
    });
}

}  // namespace arvane::app
