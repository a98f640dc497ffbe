/*
 * Owns the AI service, the MCP service built on it and the backup hooks, and connects them to the
 * rest of the gateway. Start makes the AI service first, because the tool registration, the save
 * check and the MCP service all use it, then pushes the stop actions that undo the wiring in
 * reverse. The controller providers read these objects when they run, not when they are added.
 * Other features are reached through references stored at construction, and several of their
 * objects may be null.
 */
#include "app/features/ai/AiFeature.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "ai/AiService.h"
#include "ai/agents/AgentService.h"
#include "ai/proposals/ProposalService.h"
#include "ai/tools/AssistTools.h"
#include "ai/tools/ReadTools.h"
#include "ai/validation/Validator.h"
#include "api/AiBackupHooks.h"
#include "api/ControllerProviders.h"
#include "api/ai/AgentController.h"
#include "api/ai/ProposalController.h"
#include "api/ai/VyraAiController.h"
#include "api/mcp/McpController.h"
#include "api/mcp/UserToolController.h"
#include "api/mcp/VyraAdminController.h"
#include "app/features/alarms/AlarmsFeature.h"
#include "app/features/devices/DevicesFeature.h"
#include "app/features/history/HistoryFeature.h"
#include "app/features/scripting/ScriptingFeature.h"
#include "app/features/source_control/SourceControlFeature.h"
#include "app/features/websocket/WebSocketFeature.h"
#include "core/base/Version.h"
#include "core/config/ConfigLoader.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "core/groups/UdtManager.h"
#include "expressions/ExpressionWiring.h"
#include "historian/Historian.h"
#include "mcp/McpService.h"
#include "mcp/UserToolsCheck.h"
#include "services/TagAccessPolicy.h"
#include "websocket/WebSocketServer.h"

namespace arvane::app {

// Stores the references and reads nothing from them: the objects of the other features exist only
// once those features have started, so they are fetched in start and addControllers.
AiFeature::AiFeature(const HistoryFeature& history, const ScriptingFeature& scripting, const DevicesFeature& devices,
                     const AlarmsFeature& alarms, const WebSocketFeature& websocket,
                     const SourceControlFeature& sourceControl)
    : history_(history),
      scripting_(scripting),
      devices_(devices),
      alarms_(alarms),
      websocket_(websocket),
      sourceControl_(sourceControl) {}

// Defaulted here, where the includes give the full types of the objects that start makes.
AiFeature::~AiFeature() = default;

// The read tools see the plant through the same services the REST doors use.
void AiFeature::registerReadTools(const FeatureCore& core) {
    // Needs service_ to exist already: the validator and the tool registry filled below belong to
    // it.
    ai::tools::ReadToolServices tools;
    tools.tags = core.tags;
    // The loader builds the UDT manager from makeUdtManagerFactory, so the
    // interface it holds is always that class.
    tools.udts = core.runtime != nullptr ? static_cast<core::UdtManager*>(core.runtime->udtManager.get()) : nullptr;
    // May be null, as the check of the same call further down shows; this feature is listed after
    // the history feature, so the value is read once that one had its turn to start.
    tools.historian = history_.historian();
    tools.alarms = alarms_.manager();
    tools.devices = devices_.connections();
    tools.audit = core.audit;
    tools.config = &core.config;
    tools.logFile = core.paths.logPath.string();
    tools.version = core::kKordoVersion;
    // Captures the raw service pointer, so the tools must not run this after service_ is
    // destroyed.
    tools.redactProject = [ai = service_.get()](std::string_view text) { return ai->redactKnownSecrets(text); };
    // The draft checker consults the same services; its probes plan drafted
    // SQL read-only, bounded to 2 s: on the historian's own file, and on the
    // history connections by name.
    ai::validation::Validator* validator = &service_->validator();
    // These hooks are plain pointers and probes into other features' objects. They stay set until
    // the stop action below replaces them with an empty set.
    ai::validation::Validator::Hooks hooks;
    hooks.tagManager = core.tagManager;
    hooks.expressionEngine =
        core.runtime != nullptr ? expressions::asExpressionEngine(core.runtime->expressionEngine.get()) : nullptr;
    hooks.udtManager = tools.udts;
    hooks.scriptEngine = scripting_.engine();
    // Combines two probes, both with a limit of 2000: one on the history database file, one on the
    // registry of connections. Without a historian the second is given a null registry.
    hooks.explainProbe = ai::validation::makeHistoryExplainProbe(
        ai::validation::makeSqliteExplainProbe(core.paths.historyDbPath.string(), 2000),
        ai::validation::makeConnectionExplainProbe(history_.historian() ? history_.historian()->registry() : nullptr,
                                                   2000));
    hooks.schemaProbe = ai::validation::makeSqliteSchemaProbe(core.paths.historyDbPath.string());
    validator->setHooks(std::move(hooks));
    ai::tools::AssistSources assist;
    assist.scriptApi = [validator] { return validator->scriptApi(); };
    // Asks the validator for its current hooks at each call instead of keeping the probe. Once the
    // hooks have been cleared at shutdown it answers with no value and does not call a probe that
    // is gone.
    assist.schemaProbe = [validator](const std::string& database) -> std::optional<nlohmann::json> {
        const auto snapshot = validator->snapshotHooks();
        return snapshot.schemaProbe ? snapshot.schemaProbe(database) : std::nullopt;
    };
    assist.componentCatalog = [validator] { return validator->componentCatalog(); };
    assist.validator = validator;
    assist.udts = tools.udts;
    ai::tools::registerAssistTools(service_->tools(), std::move(assist));
    ai::tools::registerReadTools(service_->tools(), tools);
    spdlog::info("[AiService] {} tool(s) registered.", service_->tools().list().size());
}

// Whatever road a save of the project takes, the user tools it holds pass
// the same check; what the document already held passes as it was.
void AiFeature::guardUserToolsOnSave(const FeatureCore& core) {
    core::ConfigStore& store = core.config.store();
    // The check captures pointers to the config service and the tool registry, not the FeatureCore
    // reference, because it runs on later saves, long after start has returned.
    const auto id = store.addSaveCheck(
        [config = &core.config, tools = &service_->tools()](
            const std::filesystem::path& path, const nlohmann::json& document) -> std::optional<std::string> {
            // The store also saves other files; just the project document holds user tools, so any
            // other path passes unchecked.
            if (path != config->path()) return std::nullopt;
            std::shared_ptr<const nlohmann::json> before;
            try {
                before = config->document();
            } catch (const std::exception&) {
                // No readable document yet: every definition counts as new.
            }
            // The shared pointer keeps the earlier document alive for the whole comparison, even
            // if the configuration is replaced meanwhile.
            return mcp::checkUserToolsInDocument(before.get(), document, tools, mcp::UserToolEditScope::active());
        });
    // Pushed after the service's own stop action and so run before it: the check is gone from the
    // store before the registry it points at is stopped.
    core.steps.push([&store, id] { store.removeSaveCheck(id); });
}

StepResult AiFeature::start(const FeatureCore& core) {
    ai::AiService::Options options;
    options.toolThreads = 2;
    options.toolQueue = 32;
    options.mcpKeysPath = core.paths.dataDir / "arvane_mcp_keys.json";
    options.serverVersion = core::kKordoVersion;
    options.modelThreads = 4;
    options.modelQueue = 16;
    // The callback is asked anew at each call, so a changed policy counts at once. It gives true
    // only when a policy exists and its default access is not open; with no policy it gives false.
    service_ = std::make_unique<ai::AiService>(
        core.auth, core.audit,
        [policy = core.tagAccess] { return policy != nullptr && !policy->defaultTagAccessOpen(); }, std::move(options));
    registerReadTools(core);
    // Without a WebSocket server no notifier is set, and proposal changes are simply not
    // broadcast.
    if (websocket::WebSocketServer* ws = websocket_.server()) {
        service_->proposals().setChangeNotifier(
            [ws](std::int64_t id, const std::string& state) { ws->broadcastAiProposalChanged(id, state); });
    }
    // Holds a reference to the AI service, so service_ must outlive it. Both are given the same
    // key file, so a change of that path has to be made in both places.
    mcp_ =
        std::make_unique<mcp::McpService>(*service_, core.paths.dataDir / "arvane_mcp_keys.json", core::kKordoVersion);
    backupHooks_ = std::make_unique<api::AiBackupHooks>();
    // Actions run last in, first out. This one is pushed first of the three here, so it runs last:
    // user tools stop, then the save check is removed, then the hooks, the notifier and the
    // service go.
    core.steps.push([this] {
        {
            // The inner block limits the lock to the two hook writes, so it is no longer held
            // while the service stops.
            const std::lock_guard lock(backupHooks_->aiBackupHookMutex);
            backupHooks_->aiBackupExportHook = nullptr;
            backupHooks_->aiBackupImportHook = nullptr;
        }
        // The notifier captures the raw WebSocket server pointer, so it is dropped here, before
        // the actions pushed by earlier features run.
        service_->proposals().setChangeNotifier({});
        service_->stop();
        // The services the checker points at are torn down after this.
        service_->validator().setHooks({});
    });
    guardUserToolsOnSave(core);
    // Before the AI service stops: a reload of the user tools calls into its registry.
    core.steps.push([this] { mcp_->userTools().stop(); });
    return std::nullopt;
}

void AiFeature::addControllers(api::ControllerProviders& providers, const FeatureCore& core) {
    // The lambdas below capture copies of pointers, never the core reference. On the early call
    // that just gathers the route table these may be null, which is harmless as long as nothing is
    // dereferenced outside a provider.
    security::auth::AuthManager* auth = core.auth;
    scripting::ScriptEngine* scripts = scripting_.engine();
    // Captures this rather than service_.get(), so the provider sees the service made by start
    // even if it was added before.
    providers.add(api::kVyraAiControllerRow, [this, secrets = core.secrets, scripts](const api::ControllerConfig&) {
        return std::make_unique<api::VyraAiController>(api::VyraAiController::Deps{.ai = service_.get(),
                                                                                   .secrets = *secrets,
                                                                                   .backupHooks = backupHooks_.get(),
                                                                                   .mcp = mcp_.get(),
                                                                                   .scripts = scripts});
    });
    providers.add(api::kAgentControllerRow,
                  [this, auth, config = &core.config, tags = core.tagManager](const api::ControllerConfig&) {
                      return std::make_unique<api::AgentController>(api::AgentController::Deps{
                          .ai = service_.get(), .auth = *auth, .config = *config, .tags = *tags});
                  });
    providers.add(api::kMcpControllerRow, [this](const api::ControllerConfig& settings) {
        return std::make_unique<api::McpController>(
            api::McpController::Deps{.mcp = mcp_.get(), .tlsDisable = settings.tlsDisable});
    });
    providers.add(api::kVyraAdminControllerRow, [this, auth](const api::ControllerConfig& settings) {
        return std::make_unique<api::VyraAdminController>(
            api::VyraAdminController::Deps{.mcp = mcp_.get(), .auth = *auth, .tlsDisable = settings.tlsDisable});
    });
    providers.add(
        api::kUserToolControllerRow, [this, auth, config = &core.config, scripts](const api::ControllerConfig&) {
            return std::make_unique<api::UserToolController>(
                api::UserToolController::Deps{.mcp = mcp_.get(), .auth = *auth, .config = *config, .scripts = scripts});
        });
    // The assistant's drafts, applied through source control and signed,
    // when they ask for it, by the signatures feature's service.
    providers.add(api::kProposalControllerRow,
                  [this, auth, git = sourceControl_.gitDeps(core), tags = core.tags, policy = core.tagAccess,
                   exports = core.exports](const api::ControllerConfig& settings) {
                      // The signature service is looked up when the provider runs, since the
                      // signatures feature is listed after this one and fills the exports in its
                      // own start. It stays null when there is no exports object or that feature
                      // offered none.
                      return std::make_unique<api::ProposalController>(api::ProposalController::Deps{
                          .ai = service_.get(),
                          .auth = *auth,
                          .git = git(settings),
                          .tags = *tags,
                          .tagPolicy = *policy,
                          .signatures = exports != nullptr ? exports->eSignatures : nullptr,
                      });
                  });
}

void AiFeature::quiesce() {
    // The service is missing if start never ran, for example when an earlier step failed.
    // Otherwise chats under way get 5 seconds to be answered while the web server can still send
    // the replies.
    if (service_) service_->answerChatsBeforeStop(std::chrono::seconds(5));
}

}  // namespace arvane::app
